// Open shop, two machines: every job visits both machines in either order and
// each machine does one job at a time; disjunctions written with ||.
{string} Jobs = ...;
{string} Machines = ...;
int p[Jobs][Machines] = ...;
int horizon = sum(j in Jobs, m in Machines) p[j][m];

dvar int s[Jobs][Machines] in 0..horizon;
dvar int+ cmax;

minimize cmax;
subject to {
  forall(j in Jobs, m in Machines) cmax >= s[j][m] + p[j][m];
  // a machine does one job at a time
  forall(m in Machines, ordered i, j in Jobs)
    s[i][m] + p[i][m] <= s[j][m] || s[j][m] + p[j][m] <= s[i][m];
  // a job is on one machine at a time
  forall(j in Jobs, ordered a, b in Machines)
    (s[j][a] + p[j][a] <= s[j][b]) || (s[j][b] + p[j][b] <= s[j][a]);
}
