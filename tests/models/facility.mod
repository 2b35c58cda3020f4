// Uncapacitated-then-capacitated facility location with big-M linking.
{string} Sites = ...;
{string} Cust = ...;
float fixed[Sites] = ...;
float cap[Sites] = ...;
float dem[Cust] = ...;
float ship[Sites][Cust] = ...;
float M = sum(c in Cust) dem[c];

dvar boolean open[Sites];
dvar float+ q[Sites][Cust];

minimize sum(s in Sites) fixed[s] * open[s] + sum(s in Sites, c in Cust) ship[s][c] * q[s][c];
subject to {
  forall(c in Cust) meet: sum(s in Sites) q[s][c] >= dem[c];
  forall(s in Sites) link: sum(c in Cust) q[s][c] <= M * open[s];
  forall(s in Sites) capacity: sum(c in Cust) q[s][c] <= cap[s];
  atMost: sum(s in Sites) open[s] <= 3;
}
