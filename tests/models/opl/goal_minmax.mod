// Goal programming: the largest weighted shortfall on any goal is minimised,
// written with an objective max over the shortfalls and maxl on two of them.
{string} Goals = ...;
{string} Acts = ...;
float contrib[Goals][Acts] = ...;
float target[Goals] = ...;
float weight[Goals] = ...;
float budget = ...;
float price[Acts] = ...;

dvar float+ level[Acts];
dvar float+ short[Goals];

minimize max(g in Goals) weight[g] * short[g];
subject to {
  forall(g in Goals) sum(a in Acts) contrib[g][a] * level[a] + short[g] >= target[g];
  sum(a in Acts) price[a] * level[a] <= budget;
  maxl(short["jobs"], short["green"]) <= 40;
}
