// Diet: the cheapest servings meeting nutrient bounds (Stigler's problem, small).
sorted {string} Foods = ...;
{string} Nutrients = ...;
float cost[Foods] = ...;
float maxServ = ...;
float content[Foods][Nutrients] = ...;
float lo[Nutrients] = ...;
float hi[Nutrients] = ...;

dvar float amount[Foods] in 0..maxServ;
dexpr float intake[n in Nutrients] = sum(f in Foods) content[f][n] * amount[f];

minimize sum(f in Foods) cost[f] * amount[f];
subject to {
  forall(n in Nutrients) lo[n] <= intake[n] <= hi[n];
  // the cheapest food in name order is capped at half the servings of the last one
  amount[first(Foods)] <= 0.5 * amount[last(Foods)] + 1;
}
