// Weighted set packing on conflict pairs (independent set).
{string} Items = ...;
tuple Pair { string a; string b; }
{Pair} Conflicts = ...;
int value[Items] = ...;

dvar boolean take[Items];

maximize sum(i in Items) value[i] * take[i];
subject to {
  forall(<i, j> in Conflicts) take[i] + take[j] <= 1;
  // at most three items whose value is above 4
  sum(i in Items: value[i] > 4) take[i] <= 3;
}
