// Multi-period production with inventory, backlog-free; ranges from data.
int nPeriods = ...;
range Periods = 1..nPeriods;
{string} Products = ...;
float demand[Products][Periods] = ...;
float prodCost[Products] = ...;
float holdCost[Products] = ...;
float capacity[Periods] = ...;
float useCap[Products] = ...;
float initInv[Products] = ...;

dvar float+ make[Products][Periods];
dvar float+ inv[Products][0..nPeriods];

minimize sum(p in Products, t in Periods) (prodCost[p] * make[p][t] + holdCost[p] * inv[p][t]);
subject to {
  forall(p in Products) start: inv[p][0] == initInv[p];
  forall(p in Products, t in Periods)
    flow: inv[p][t-1] + make[p][t] == demand[p][t] + inv[p][t];
  forall(t in Periods)
    cap: sum(p in Products) useCap[p] * make[p][t] <= capacity[t];
}
