// Diversified portfolio: at least minKinds assets held, counted with reified comparisons.
{string} Assets = ...;
float ret[Assets] = ...;
float maxShare = ...;
int minKinds = ...;
float budget = ...;

dvar float+ w[Assets];
dvar boolean held[Assets];

maximize sum(a in Assets) ret[a] * w[a];
subject to {
  sum(a in Assets) w[a] == budget;
  forall(a in Assets) w[a] <= maxShare * budget * held[a];
  forall(a in Assets) w[a] >= 5 * held[a];
  sum(a in Assets) (held[a] == 1) >= minKinds;
}
