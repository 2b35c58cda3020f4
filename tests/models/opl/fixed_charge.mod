// Fixed-charge production: any positive quantity of an item implies its setup.
{string} Items = ...;
int maxQty[Items] = ...;
float profit[Items] = ...;
float setup[Items] = ...;
float hours[Items] = ...;
float capacity = ...;

dvar int qty[i in Items] in 0..maxQty[i];
dvar boolean on[Items];

maximize sum(i in Items) (profit[i] * qty[i] - setup[i] * on[i]);
subject to {
  forall(i in Items) qty[i] >= 1 => on[i] == 1;
  forall(i in Items) !on[i] || qty[i] >= 2;        // a setup is only worth a batch of two
  sum(i in Items) hours[i] * qty[i] <= capacity;
  // the two liquids share a tank: never both
  !(on["oil"] == 1 && on["wax"] == 1);
}
