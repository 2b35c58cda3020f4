// Uncapacitated facility location with coverage radius: serving implies open.
{string} Sites = ...;
{string} Customers = ...;
float fixedCost[Sites] = ...;
float dist[Sites][Customers] = ...;
float demand[Customers] = ...;
float maxDist = ...;
int maxOpen = ...;

dvar boolean open[Sites];
dvar boolean serve[Sites][Customers];

minimize sum(s in Sites) fixedCost[s] * open[s]
       + sum(s in Sites, c in Customers) dist[s][c] * demand[c] * serve[s][c];
subject to {
  forall(c in Customers) one: sum(s in Sites) serve[s][c] == 1;
  forall(s in Sites, c in Customers) serve[s][c] == 1 => open[s] == 1;
  forall(s in Sites, c in Customers: dist[s][c] > maxDist) serve[s][c] == 0;
  sum(s in Sites) open[s] <= maxOpen;
  // north and south are never both open
  open["north"] == 1 => open["south"] == 0;
}
