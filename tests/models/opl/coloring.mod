// Graph colouring with few colours: adjacent vertices differ, the largest colour is minimised.
{string} V = ...;
tuple Edge { string u; string v; }
{Edge} E with u in V, v in V = ...;
int k = ...;

dvar int color[V] in 1..k;

minimize max(v in V) color[v];
subject to {
  forall(<a, b> in E) color[a] != color[b];
}
