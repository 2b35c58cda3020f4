// At least k machines run at a high level; counted comparisons.
{string} M = ...;
float rate[M] = ...;
float costHigh = ...;
int k = ...;
dvar int level[M] in 0..4;
minimize sum(m in M) rate[m] * level[m];
subject to {
  enough: sum(m in M) (level[m] >= 3) >= k;
  total: sum(m in M) level[m] >= 5;
}
