// Choose k sites of highest value with no two chosen sites closer than r
// (pairs filtered on two indices at once).
int nbSites = ...;
range Sites = 1..nbSites;
float px[Sites] = ...;
float py[Sites] = ...;
float value[Sites] = ...;
float r = ...;
int k = ...;
float dist[i in Sites][j in Sites] = sqrt((px[i] - px[j])^2 + (py[i] - py[j])^2);

dvar boolean pick[Sites];

maximize sum(s in Sites) value[s] * pick[s];
subject to {
  sum(s in Sites) pick[s] <= k;
  forall(i, j in Sites: i < j && dist[i][j] < r)
    pick[i] + pick[j] <= 1;
}
