// Flow shop without a fixed permutation: big-M disjunctions written out with
// an order binary per pair of jobs and machine.
{string} Jobs = ...;
int nbMach = ...;
range Machines = 1..nbMach;
int proc[Jobs][Machines] = ...;
int bigM = sum(j in Jobs, m in Machines) proc[j][m];

dvar float+ start[Jobs][Machines];
dvar boolean before[Jobs][Jobs][Machines];
dvar float+ makespan;

minimize makespan;
subject to {
  forall(j in Jobs, m in Machines: m > 1)
    route: start[j][m] >= start[j][m-1] + proc[j][m-1];
  forall(j in Jobs)
    makespan >= start[j][nbMach] + proc[j][nbMach];
  forall(m in Machines, i, j in Jobs: ord(Jobs, i) < ord(Jobs, j)) {
    start[i][m] + proc[i][m] <= start[j][m] + bigM * (1 - before[i][j][m]);
    start[j][m] + proc[j][m] <= start[i][m] + bigM * before[i][j][m];
  }
}
