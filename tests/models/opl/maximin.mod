// Fair allocation: the smallest share of utility is maximised (maximin objective),
// budgets given as 0..infinity domains.
{string} Groups = ...;
{string} Goods = ...;
float util[Groups][Goods] = ...;
float stock[Goods] = ...;

dvar float give[Groups][Goods] in 0..infinity;

maximize min(g in Groups) sum(k in Goods) util[g][k] * give[g][k];
subject to {
  forall(k in Goods) sum(g in Groups) give[g][k] <= stock[k];
}
