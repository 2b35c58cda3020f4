/*********************************************
 * Transshipment through depots (textbook min-cost flow).
 * Arcs are tuples with string ends; balance by slicing.
 *********************************************/
tuple Arc {
  string from;
  string to;
  float cost;   // per unit
  float cap;
}
{string} Nodes = ...;
{Arc} Arcs = ...;
float supply[Nodes] = ...;   // > 0 at plants, < 0 at customers

dvar float+ ship[Arcs];

minimize sum(a in Arcs) a.cost * ship[a];
subject to {
  // what leaves minus what enters cannot exceed the node's supply
  forall(n in Nodes)
    ctBalance: sum(<n, j, c, k> in Arcs) ship[<n, j, c, k>]
             - sum(a in Arcs: a.to == n) ship[a] <= supply[n];
  forall(a in Arcs) ctCap: ship[a] <= a.cap;
  // the depot "d2" handles at most 35 units in total
  sum(<i, "d2", c, k> in Arcs) ship[<i, "d2", c, k>] <= 35;
}
