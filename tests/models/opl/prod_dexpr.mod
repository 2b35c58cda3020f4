// Product mix with dexpr pieces of the objective, int+ and float+ variables.
{string} Products = ...;
{string} Resources = ...;
float use[Products][Resources] = ...;
float avail[Resources] = ...;
float margin[Products] = ...;
float fixed[Products] = ...;
int maxBatches[Products] = ...;

dvar int+ batches[Products];
dvar float+ extra[Resources];
dvar boolean active[Products];

dexpr float gain[p in Products] = margin[p] * batches[p] - fixed[p] * active[p];
dexpr float buying = sum(r in Resources) 8 * extra[r];
dexpr float total = sum(p in Products) gain[p] - buying;

maximize total;
subject to {
  forall(r in Resources) sum(p in Products) use[p][r] * batches[p] <= avail[r] + extra[r];
  forall(r in Resources) extra[r] <= 0.1 * avail[r];
  forall(p in Products) batches[p] <= maxBatches[p] * active[p];
}
