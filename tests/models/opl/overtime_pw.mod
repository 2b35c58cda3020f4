// Multi-period production with a convex piecewise cost (regular time, then
// overtime, then subcontracting) and inventory.
int T = ...;
range Periods = 1..T;
float demand[Periods] = ...;
float regCap = ...;
float otCap = ...;
float hold = ...;

dvar float+ make[Periods];
dvar float+ inv[0..T];
dexpr float prodCost[t in Periods] = piecewise{10 -> regCap; 15 -> regCap + otCap; 22} make[t];

minimize sum(t in Periods) (prodCost[t] + hold * inv[t]);
subject to {
  inv[0] == 0;
  forall(t in Periods) inv[t-1] + make[t] == demand[t] + inv[t];
}
