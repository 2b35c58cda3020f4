// Transportation with indexed constraint labels, indexed dexprs and tuple fields.
{string} Plants = ...;
{string} Markets = ...;
float supply[Plants] = ...;
float demand[Markets] = ...;
tuple Lane { key string p; key string m; float cost; float limit; }
{Lane} Lanes = ...;

dvar float+ ship[l in Lanes] in 0..l.limit;
dexpr float outOf[p in Plants] = sum(l in Lanes: l.p == p) ship[l];
dexpr float into[m in Markets] = sum(l in Lanes: l.m == m) ship[l];
dexpr float totalCost = sum(l in Lanes) l.cost * ship[l];

constraint ctSupply[Plants];
constraint ctDemand[Markets];

minimize totalCost;
subject to {
  forall(p in Plants) ctSupply[p]: outOf[p] <= supply[p];
  forall(m in Markets) ctDemand[m]: into[m] >= demand[m];
}
