// Maximum flow; an arc capacity of -1 in the data means unlimited (infinity).
tuple Arc { string tail; string head; float cap; }
{string} Nodes = ...;
{Arc} Arcs = ...;
string source = ...;
string sink = ...;
float capOf[a in Arcs] = (a.cap < 0) ? infinity : a.cap;
int bigInt = maxint;

dvar float+ f[Arcs];
dvar float+ value;

maximize value;
subject to {
  forall(a in Arcs) f[a] <= capOf[a];
  forall(n in Nodes: n != source && n != sink)
    sum(a in Arcs: a.head == n) f[a] == sum(a in Arcs: a.tail == n) f[a];
  value == sum(a in Arcs: a.tail == source) f[a] - sum(a in Arcs: a.head == source) f[a];
  value <= bigInt;
}
