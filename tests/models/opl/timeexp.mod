// Time-expanded transport: tuple arcs by period, storage at nodes, nested forall blocks.
{string} Nodes = ...;
int T = ...;
range Periods = 1..T;
tuple Arc { string from; string to; float cost; float cap; }
{Arc} Arcs = ...;
float supply[Nodes][Periods] = ...;
float holdCost[Nodes] = ...;

dvar float+ flow[Arcs][Periods];
dvar float+ store[Nodes][0..T];

minimize sum(a in Arcs, t in Periods) a.cost * flow[a][t] + sum(n in Nodes, t in Periods) holdCost[n] * store[n][t];
subject to {
  forall(n in Nodes) {
    store[n][0] == 0;
    forall(t in Periods) {
      bal: store[n][t - 1] + supply[n][t] + sum(a in Arcs: a.to == n) flow[a][t]
           == store[n][t] + sum(a in Arcs: a.from == n) flow[a][t];
    }
  }
  forall(a in Arcs, t in Periods) flow[a][t] <= a.cap;
}
