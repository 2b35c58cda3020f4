// Batches are either not run or run between a minimum and a maximum size
// (a semi-integer domain written as a disjunction with a ranged branch).
{string} Lines = ...;
int minBatch[Lines] = ...;
int maxBatch[Lines] = ...;
float unitProfit[Lines] = ...;
float hours[Lines] = ...;
float totalHours = ...;

dvar int n[l in Lines] in 0..maxBatch[l];

maximize sum(l in Lines) unitProfit[l] * n[l];
subject to {
  forall(l in Lines) (n[l] == 0) || (minBatch[l] <= n[l] <= maxBatch[l]);
  sum(l in Lines) hours[l] * n[l] <= totalHours;
}
