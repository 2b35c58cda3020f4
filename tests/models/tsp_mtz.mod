// Small asymmetric TSP with Miller-Tucker-Zemlin subtour elimination.
int n = ...;
range Cities = 1..n;
float d[Cities][Cities] = ...;

dvar boolean x[Cities][Cities];
dvar float u[i in Cities] in 1..n;

minimize sum(i in Cities, j in Cities: i != j) d[i][j] * x[i][j];
subject to {
  forall(i in Cities) leave: sum(j in Cities: j != i) x[i][j] == 1;
  forall(j in Cities) enter: sum(i in Cities: i != j) x[i][j] == 1;
  forall(i in Cities) noLoop: x[i][i] == 0;
  first: u[1] == 1;
  forall(i in Cities, j in 2..n: i != j && i != 1)
    mtz: u[i] - u[j] + n * x[i][j] <= n - 1;
}
