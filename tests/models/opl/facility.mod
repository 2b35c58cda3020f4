// Capacitated facility location: a closed site serves nobody, an open one a minimum volume.
{string} Sites = ...;
{string} Customers = ...;
float fixedCost[Sites] = ...;
float capacity[Sites] = ...;
float minVolume = ...;
float demand[Customers] = ...;
float unitCost[Sites][Customers] = ...;

dvar boolean open[Sites];
dvar float serve[Sites][Customers] in 0..1;
dexpr float volume[s in Sites] = sum(c in Customers) demand[c] * serve[s][c];

minimize sum(s in Sites) fixedCost[s] * open[s]
       + sum(s in Sites, c in Customers) unitCost[s][c] * demand[c] * serve[s][c];
subject to {
  forall(c in Customers) sum(s in Sites) serve[s][c] == 1;
  forall(s in Sites) {
    open[s] == 0 => volume[s] <= 0;
    open[s] == 1 => volume[s] >= minVolume;
    volume[s] <= capacity[s];
  }
}
