// One machine, release dates, no overlap: each pair of jobs in one order or the other.
{string} Jobs = ...;
float dur[Jobs] = ...;
float release[Jobs] = ...;
float weight[Jobs] = ...;
float horizon = sum(j in Jobs) dur[j] + max(j in Jobs) release[j];

dvar float start[Jobs] in 0..horizon;
dexpr float finish[j in Jobs] = start[j] + dur[j];

minimize sum(j in Jobs) weight[j] * finish[j];
subject to {
  forall(j in Jobs) start[j] >= release[j];
  forall(ordered i, j in Jobs)
    finish[i] <= start[j] || finish[j] <= start[i];
}
