// Two-product pricing tiers: a discount and a surcharge are never both used,
// int+ levels, and membership filters with "in" and "not in".
{string} Prods = ...;
{string} Promo = ...;
int maxLevel = ...;
float gain[Prods] = ...;
float disc[Prods] = ...;

dvar int+ level[Prods] in 0..maxLevel;
dvar int discount[Prods] in 0..3;
dvar int surcharge[Prods] in 0..3;

maximize sum(p in Prods) (gain[p] * level[p] - disc[p] * discount[p] + 2 * surcharge[p]);
subject to {
  forall(p in Prods) (discount[p] == 0) || (surcharge[p] == 0);
  forall(p in Prods: p in Promo) level[p] <= 2 + discount[p];
  forall(p in Prods: p not in Promo) level[p] <= 1 + surcharge[p];
  sum(p in Prods) level[p] <= 9;
  sum(p in Prods) surcharge[p] <= 4;
}
