// Multi-commodity transportation over a tuple set of arcs with shared capacity.
{string} Nodes = ...;
{string} Goods = ...;
tuple Arc { string from; string to; float cap; }
{Arc} Arcs = ...;
float unit[Goods][Arcs] = ...;
float supply[Goods][Nodes] = ...;

dvar float+ flow[Goods][Arcs];

minimize sum(g in Goods, a in Arcs) unit[g][a] * flow[g][a];
subject to {
  forall(g in Goods, n in Nodes)
    conserve: sum(a in Arcs: a.from == n) flow[g][a] - sum(a in Arcs: a.to == n) flow[g][a] == supply[g][n];
  forall(a in Arcs)
    joint: sum(g in Goods) flow[g][a] <= a.cap;
}
