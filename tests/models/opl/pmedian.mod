// p-median on a grid: Manhattan distances computed from coordinates.
int nbPoints = ...;
range Points = 1..nbPoints;
int px[Points] = ...;
int py[Points] = ...;
int weight[Points] = ...;
int p = ...;
int dist[i in Points][j in Points] = abs(px[i] - px[j]) + abs(py[i] - py[j]);

dvar boolean y[Points];
dvar boolean x[Points][Points];

minimize sum(i, j in Points) weight[i] * dist[i][j] * x[i][j];
subject to {
  sum(j in Points) y[j] == p;
  forall(i in Points) sum(j in Points) x[i][j] == 1;
  forall(i, j in Points) x[i][j] <= y[j];
}
