// Shift scheduling: staff hired per shift (int), covering each hour's need.
int nHours = ...;
range Hours = 1..nHours;
{string} Shifts = ...;
int start[Shifts] = ...;
int len[Shifts] = ...;
float wage[Shifts] = ...;
int need[Hours] = ...;

dvar int+ staff[Shifts] in 0..20;

minimize sum(s in Shifts) wage[s] * len[s] * staff[s];
subject to {
  forall(h in Hours)
    cover: sum(s in Shifts: start[s] <= h && h < start[s] + len[s]) staff[s] >= need[h];
  forall(s in Shifts: len[s] >= 8) longMax: staff[s] <= 4;
}
