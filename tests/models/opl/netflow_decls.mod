// Declarations of the min-cost flow model.
{string} Nodes = ...;
tuple Arc { string from; string to; float cap; float cost; }
{Arc} Arcs with from, to in Nodes = ...;
float net[Nodes] = ...;
