// Travelling salesman, Miller-Tucker-Zemlin subtour elimination.
int n = ...;
range Cities = 1..n;
int d[Cities][Cities] = ...;

dvar boolean x[Cities][Cities];
dvar float u[Cities] in 1..n;

minimize sum(i, j in Cities: i != j) d[i][j] * x[i][j];
subject to {
  forall(i in Cities) x[i][i] == 0;
  forall(i in Cities) out: sum(j in Cities: j != i) x[i][j] == 1;
  forall(j in Cities) in_: sum(i in Cities: i != j) x[i][j] == 1;
  forall(i, j in Cities: i != j && i > 1 && j > 1)
    mtz: u[i] - u[j] + n * x[i][j] <= n - 1;
}
