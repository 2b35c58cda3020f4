// Warehouse with integer trucks: an idle truck type forces its driver hours to a cap,
// and a counted number of distinct truck types used.
{string} Types = ...;
int capT[Types] = ...;
float costT[Types] = ...;
int maxN[Types] = ...;
int load = ...;

dvar int n[t in Types] in 0..maxN[t];
dvar float+ hours[Types];
dvar int kinds;

minimize sum(t in Types) (costT[t] * n[t] + 2 * hours[t]) + 15 * kinds;
subject to {
  sum(t in Types) capT[t] * n[t] >= load;
  forall(t in Types) {
    n[t] == 0 => hours[t] <= 0;
    n[t] != 0 => hours[t] >= 8;
  }
  kinds == sum(t in Types) (n[t] != 0);
}
