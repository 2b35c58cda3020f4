// Cyclic staffing: each nurse works five consecutive days then rests two.
int n = ...;
range Days = 0..n-1;
int need[Days] = ...;
int shift = ...;         // consecutive working days
float wage[Days] = ...;  // wage by starting day

dvar int+ start[Days];

minimize sum(d in Days) wage[d] * start[d];
subject to {
  forall(d in Days)
    cover: sum(k in 0..shift-1) start[(d - k + n) mod n] >= need[d];
  // no more than a third of the staff start on the same day
  forall(d in Days) 3 * start[d] <= sum(e in Days) start[e];
}
