// Bin packing with symmetry breaking on the bins used.
int nbItems = ...;
int nbBins = ...;
range Items = 1..nbItems;
range Bins = 1..nbBins;
int size[Items] = ...;
int cap = ...;

dvar boolean put[Items][Bins];
dvar boolean used[Bins];

minimize sum(b in Bins) used[b];
subject to {
  forall(i in Items) sum(b in Bins) put[i][b] == 1;
  forall(b in Bins) sum(i in Items) size[i] * put[i][b] <= cap * used[b];
  forall(b in Bins: b > 1) used[b] <= used[b-1];
}
