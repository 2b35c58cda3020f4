// Production planning: how much of each product to make with limited resources.
{string} Products = ...;
{string} Resources = ...;

float profit[Products] = ...;
float use[Products][Resources] = ...;   // resource units per product unit
float capacity[Resources] = ...;
float maxDemand[Products] = ...;

dvar float+ make[p in Products] in 0..maxDemand[p];

maximize sum(p in Products) profit[p] * make[p];

subject to {
  forall(r in Resources)
    ctCapacity: sum(p in Products) use[p][r] * make[p] <= capacity[r];
}

execute REPORT {
  for (var p in Products) writeln(p, ": ", make[p]);
}
