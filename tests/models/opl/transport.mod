// Transportation over a sparse set of routes given as tuples.
{string} Plants = ...;
{string} Markets = ...;
tuple Route { string p; string m; }
{Route} Routes with p in Plants, m in Markets = ...;
float unitCost[Routes] = ...;
float supply[Plants] = ...;
float demand[Markets] = ...;
tuple RouteRow { string p; string m; float cap; }
{RouteRow} Caps = ...;
float cap[Routes] = [ <c.p, c.m> : c.cap | c in Caps ];

dvar float+ ship[Routes];
minimize sum(r in Routes) unitCost[r] * ship[r];
subject to {
  forall(p in Plants) sum(<p, m> in Routes) ship[<p, m>] <= supply[p];
  forall(m in Markets) sum(<p, m> in Routes) ship[<p, m>] >= demand[m];
  forall(r in Routes) ship[r] <= cap[r];
}
