// Feed mixing with float-range variable domains and int+ bags.
{string} Feeds = ...;
float lo[Feeds] = ...;
float hi[Feeds] = ...;
float costPerKg[Feeds] = ...;
float protein[Feeds] = ...;
float bagKg = ...;

dvar float kg[f in Feeds] in lo[f]..hi[f];
dvar float share in 0.25..0.75;
dvar int+ bags;

minimize sum(f in Feeds) costPerKg[f] * kg[f] + 0.5 * bags;
subject to {
  sum(f in Feeds) kg[f] == 1000;
  sum(f in Feeds) protein[f] * kg[f] >= 180;
  kg["corn"] == share * 1000;
  bagKg * bags >= sum(f in Feeds) kg[f];
}
