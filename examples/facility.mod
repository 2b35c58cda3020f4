// Capacitated facility location with fixed opening costs.
{string} Sites = ...;
{string} Customers = ...;
float fixedCost[Sites] = ...;
float capacity[Sites] = ...;
float demand[Customers] = ...;
float unitCost[Sites][Customers] = ...;

dvar boolean open[Sites];
dvar float+ serve[Sites][Customers];   // share of a customer's demand served by a site

dexpr float fixedPart = sum(s in Sites) fixedCost[s] * open[s];
dexpr float transportPart =
  sum(s in Sites, c in Customers) unitCost[s][c] * demand[c] * serve[s][c];

minimize fixedPart + transportPart;

subject to {
  forall(c in Customers)
    ctServed: sum(s in Sites) serve[s][c] == 1;
  forall(s in Sites)
    ctCapacity: sum(c in Customers) demand[c] * serve[s][c] <= capacity[s] * open[s];
  forall(s in Sites, c in Customers)
    ctOpenOnly: serve[s][c] <= open[s];
}
