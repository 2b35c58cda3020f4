// Set covering: each element covered by a chosen subset; sets as index arrays.
int nElems = ...;
range Elems = 1..nElems;
{string} Subsets = ...;
float cost[Subsets] = ...;
{int} covers[Subsets] = ...;

dvar boolean pick[Subsets];
minimize sum(s in Subsets) cost[s] * pick[s];
subject to {
  forall(e in Elems)
    cover: sum(s in Subsets: e in covers[s]) pick[s] >= 1;
}
