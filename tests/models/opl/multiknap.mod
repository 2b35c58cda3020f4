// Multi-dimensional knapsack with 0/1 items and a range read from the data file.
range Items = ...;
{int} Dims = ...;
int value[Items] = ...;
int w[Dims][Items] = ...;
int cap[Dims] = ...;

dvar int take[Items] in 0..1;

maximize sum(i in Items) value[i] * take[i];
subject to {
  forall(k in Dims) sum(i in Items) w[k][i] * take[i] <= cap[k];
}
