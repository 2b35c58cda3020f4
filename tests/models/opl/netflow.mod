// Minimum-cost network flow: conservation by slicing the arc set on each node.
include "netflow_decls.mod";
dvar float+ flow[Arcs];
minimize sum(a in Arcs) a.cost * flow[a];
subject to {
  forall(n in Nodes)
    sum(<n, t, c, k> in Arcs) flow[<n, t, c, k>] - sum(<f, n, c, k> in Arcs) flow[<f, n, c, k>] == net[n];
  forall(a in Arcs) flow[a] <= a.cap;
}
