// Single machine sequencing with slot positions: distinct slots written pairwise with !=.
int n = ...;
range Jobs = 1..n;
int dur[Jobs] = ...;
int weight[Jobs] = ...;
int horizon = sum(j in Jobs) dur[j];

dvar int slot[Jobs] in 1..n;
dvar int finish[Jobs] in 0..horizon;
dvar boolean before[Jobs][Jobs];

minimize sum(j in Jobs) weight[j] * finish[j];
subject to {
  forall(i, j in Jobs: i < j) slot[i] != slot[j];
  // i before j exactly when its slot is smaller
  forall(i, j in Jobs: i != j) {
    before[i][j] == 1 => slot[i] <= slot[j] - 1;
    before[i][j] == 0 => slot[i] >= slot[j] + 1;
  }
  forall(j in Jobs)
    finish[j] >= dur[j] + sum(i in Jobs: i != j) dur[i] * before[i][j];
}
