// Supply network whose node sets come from set operations on the data.
{string} Plants = ...;
{string} Depots = ...;
{string} Hubs = ...;                      // some depots are also plants
{string} Nodes = Plants union Depots;
{string} PureDepots = Depots diff Plants;
{string} Both = Plants inter Depots;
tuple Arc { string o; string d; int c; }
{Arc} Arcs = ...;
int supply[Plants] = ...;
int demand[PureDepots] = ...;

dvar float+ f[Arcs];

minimize sum(a in Arcs) a.c * f[a];
subject to {
  forall(n in Plants) sum(a in Arcs: a.o == n) f[a] - sum(a in Arcs: a.d == n) f[a] <= supply[n];
  forall(n in PureDepots) sum(a in Arcs: a.d == n) f[a] - sum(a in Arcs: a.o == n) f[a] >= demand[n];
  // a plant that is also a depot forwards at most 10 units
  forall(n in Both) sum(a in Arcs: a.d == n) f[a] <= 10;
  forall(h in Hubs: h in Nodes) sum(a in Arcs: a.d == h) f[a] <= 40;
}
