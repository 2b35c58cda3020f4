// Parallel identical machines: assign jobs to minimise the largest load.
{string} Jobs = ...;
int nM = ...;
range Machines = 1..nM;
float p[Jobs] = ...;

dvar boolean assign[Jobs][Machines];
dvar float+ cmax;
dexpr float load[m in Machines] = sum(j in Jobs) p[j] * assign[j][m];

minimize cmax;
subject to {
  forall(j in Jobs) sum(m in Machines) assign[j][m] == 1;
  forall(m in Machines) load[m] <= cmax;
  // machines in order of load: the same optimum, fewer symmetric solutions
  forall(m in Machines: m < nM) load[m] >= load[m + 1];
}
