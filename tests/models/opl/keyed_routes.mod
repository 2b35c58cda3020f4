// Transport on a sparse route list; costs and limits given as keyed data.
tuple Route { string orig; string dest; }
{string} Origins = ...;
{string} Dests = ...;
{Route} Routes = ...;
float cost[Routes] = ...;
float supply[Origins] = ...;
float demand[Dests] = ...;
int limit[Routes] = ...;

dvar float+ x[Routes];

minimize sum(r in Routes) cost[r] * x[r];
subject to {
  forall(o in Origins) sum(r in Routes: r.orig == o) x[r] <= supply[o];
  forall(d in Dests) sum(<o, d> in Routes) x[<o, d>] >= demand[d];
  forall(r in Routes) x[r] <= limit[r];
}
