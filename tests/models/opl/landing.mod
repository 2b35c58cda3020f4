// Aircraft landing on one runway: each plane lands inside its time window, as
// near its target time as it can (earliness and lateness at rates of its own),
// and any two landings are separated by the time the wake of the first needs.
// The runway is released when the last plane is down.
{string} Planes = ...;
float earliest[Planes] = ...;
float target[Planes] = ...;
float latest[Planes] = ...;
float earlyCost[Planes] = ...;
float lateCost[Planes] = ...;
float sep[Planes][Planes] = ...;
float releaseCost = ...;

dvar float land[p in Planes] in earliest[p]..latest[p];
dvar float release;

minimize sum(p in Planes) maxl(earlyCost[p] * (target[p] - land[p]), lateCost[p] * (land[p] - target[p]))
         + releaseCost * release;
subject to {
  forall(p, q in Planes: ord(Planes, p) < ord(Planes, q))
    separation:
      abs(land[p] - land[q]) >= sep[p][q];
  release == max(p in Planes) land[p];
}
