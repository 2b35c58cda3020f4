// Assignment of workers to jobs; a few forbidden pairs via !=.
int n = ...;
range W = 1..n;
range J = 1..n;
int c[W][J] = ...;
dvar boolean x[W][J];
minimize sum(w in W, j in J) c[w][j] * x[w][j];
subject to {
  forall(w in W) oneJob: sum(j in J) x[w][j] == 1;
  forall(j in J) oneWorker: sum(w in W) x[w][j] == 1;
  forall(w in W, j in J: w == j) noSelf: x[w][j] == 0;
}
