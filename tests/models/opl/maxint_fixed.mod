// Orders with a setup: the order size is an integer without a practical limit
// (declared up to maxint), any order implies the setup.
{string} Parts = ...;
float unitCost[Parts] = ...;
float setupCost[Parts] = ...;
int need[Parts] = ...;

dvar int order[Parts] in 0..maxint;
dvar boolean setup[Parts];

minimize sum(p in Parts) (unitCost[p] * order[p] + setupCost[p] * setup[p]);
subject to {
  forall(p in Parts) order[p] >= 1 => setup[p] == 1;
  // enough units in total and per part group
  sum(p in Parts) order[p] >= 30;
  forall(p in Parts) order[p] >= need[p] * setup[p];
}
