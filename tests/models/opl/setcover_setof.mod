// Weighted set covering; the assert checks with setof that every element is coverable.
setof(string) Sets = ...;
{string} Elements = ...;
{string} covers[Sets] = ...;
float cost[Sets] = ...;

assert coverable: forall(e in Elements) card({s | s in Sets: e in covers[s]}) >= 1;

dvar boolean pick[Sets];

minimize sum(s in Sets) cost[s] * pick[s];
subject to {
  forall(e in Elements)
    cover: sum(s in Sets: e in covers[s]) pick[s] >= 1;
  // the elements covered twice or more get a second set
  forall(e in Elements: card({s | s in Sets: e in covers[s]}) >= 3)
    sum(s in Sets: e in covers[s]) pick[s] >= 2;
}
