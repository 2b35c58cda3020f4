// Gasoline blending with octane requirements and a ratio limit on one component.
{string} Comps = ...;
{string} Products = ...;
float octane[Comps] = ...;
float avail[Comps] = ...;
float compCost[Comps] = ...;
float minOctane[Products] = ...;
float price[Products] = ...;
float minSales[Products] = ...;
float maxShare = ...;   // share of "alkylate" in any product

dvar float+ use[Comps][Products];
dexpr float made[p in Products] = sum(c in Comps) use[c][p];
dexpr float revenue = sum(p in Products) price[p] * made[p];
dexpr float spend = sum(c in Comps, p in Products) compCost[c] * use[c][p];

maximize revenue - spend;
subject to {
  forall(c in Comps) sum(p in Products) use[c][p] <= avail[c];
  forall(p in Products) {
    sum(c in Comps) octane[c] * use[c][p] >= minOctane[p] * made[p];
    use["alkylate"][p] <= maxShare * made[p];
    made[p] >= minSales[p];
  }
}
