// Assignment of workers to shifts with declarations in a separate file.
include "include_decls.mod";
dvar boolean a[Workers][Shifts];
minimize sum(w in Workers, s in Shifts) pref[w][s] * a[w][s];
subject to {
  forall(s in Shifts) sum(w in Workers) a[w][s] == need[s];
  forall(w in Workers) sum(s in Shifts) a[w][s] <= 2;
  forall(w in Workers, s in Shifts: pref[w][s] >= maxint div 2) a[w][s] == 0;
}
