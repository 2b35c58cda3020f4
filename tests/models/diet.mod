// Diet: cheapest mix of foods meeting nutrient bounds.
{string} Foods = ...;
{string} Nutrients = ...;
float cost[Foods] = ...;
float amount[Nutrients][Foods] = ...;
float minReq[Nutrients] = ...;
float maxReq[Nutrients] = ...;
float maxServ[Foods] = ...;

dvar float+ buy[f in Foods] in 0..maxServ[f];

minimize sum(f in Foods) cost[f] * buy[f];
subject to {
  forall(n in Nutrients) {
    ctMin: sum(f in Foods) amount[n][f] * buy[f] >= minReq[n];
    ctMax: sum(f in Foods) amount[n][f] * buy[f] <= maxReq[n];
  }
}
