// Project selection: pick the projects whose value beats their cost; a fixed
// overhead is paid whatever is picked.
{string} Projects = ...;
float value[Projects] = ...;
float cost[Projects] = ...;
float overhead = 2.5;

dvar boolean pick[Projects];

maximize sum(p in Projects) (value[p] - cost[p]) * pick[p] - overhead;

subject to {
}
