/* Transportation: ship from plants to markets along the given routes at least cost. */
{string} Plants = ...;
{string} Markets = ...;
float supply[Plants] = ...;
float demand[Markets] = ...;

tuple Route {
  string plant;
  string market;
  float  cost;     // per unit shipped
}
{Route} Routes = ...;

float totalDemand = sum(m in Markets) demand[m];
assert sum(p in Plants) supply[p] >= totalDemand;

dvar float+ ship[Routes];

minimize sum(r in Routes) r.cost * ship[r];

subject to {
  forall(p in Plants)
    ctSupply: sum(r in Routes: r.plant == p) ship[r] <= supply[p];
  forall(m in Markets)
    ctDemand: sum(<p, mk, c> in Routes: mk == m) ship[<p, mk, c>] >= demand[m];
}
