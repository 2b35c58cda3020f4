// Load balancing on parallel machines: minimise the heaviest load (min-max objective).
int nbJobs = ...;
int nbMachines = ...;
range Jobs = 1..nbJobs;
range Machines = 1..nbMachines;
int p[Jobs] = ...;
float speed[Machines] = ...;

dvar boolean a[Jobs][Machines];
dexpr float load[m in Machines] = sum(j in Jobs) p[j] * a[j][m] / speed[m];

minimize max(m in Machines) load[m];
subject to {
  forall(j in Jobs) sum(m in Machines) a[j][m] == 1;
}
