// One machine, due dates, total tardiness; start times are int+ without an upper bound.
{string} Jobs = ...;
int p[Jobs] = ...;
int due[Jobs] = ...;

dvar int+ start[Jobs];
dvar int+ late[Jobs];

minimize sum(j in Jobs) late[j];
subject to {
  forall(j in Jobs) late[j] >= start[j] + p[j] - due[j];
  forall(ordered i, j in Jobs)
    start[i] + p[i] <= start[j] || start[j] + p[j] <= start[i];
}
