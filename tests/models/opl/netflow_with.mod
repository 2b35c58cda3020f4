// Min-cost flow; the arc set is checked against the node set with "with".
{string} Nodes = ...;
tuple Link { string src; string dst; float cost; float cap; }
{Link} Links with src in Nodes, dst in Nodes = ...;
float net[Nodes] = ...;

dvar float+ flow[Links];

minimize sum(l in Links) l.cost * flow[l];
subject to {
  forall(n in Nodes)
    sum(<n, m, c, k> in Links) flow[<n, m, c, k>] - sum(<m, n, c, k> in Links) flow[<m, n, c, k>] == net[n];
  forall(l in Links) flow[l] <= l.cap;
}
