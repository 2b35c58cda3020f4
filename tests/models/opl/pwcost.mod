// Production planning with a piecewise-linear cost per product (quantity discounts
// followed by overtime) and a shared capacity.
{string} Products = ...;
float price[Products] = ...;
float hours[Products] = ...;
float capHours = ...;

dvar float make[Products] in 0..60;
dexpr float cost[p in Products] = piecewise{4 -> 20; 2.5 -> 40; 6} make[p];

maximize sum(p in Products) (price[p] * make[p] - cost[p]);
subject to {
  sum(p in Products) hours[p] * make[p] <= capHours;
}
