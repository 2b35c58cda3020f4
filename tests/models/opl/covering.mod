// Set covering: the cheapest family of stations covering every district.
{string} Districts = ...;
{string} Stations = ...;
float cost[Stations] = ...;
{string} reach[Stations] = ...;
int covers[s in Stations][d in Districts] = d in reach[s];

assert everyDistrictReachable: and(d in Districts) (sum(s in Stations) covers[s][d] >= 1);
assert card(Stations) > 0;

dvar boolean build[Stations];
minimize sum(s in Stations) cost[s] * build[s];
subject to {
  forall(d in Districts) sum(s in Stations: d in reach[s]) build[s] >= 1;
}
