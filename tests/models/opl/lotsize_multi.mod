// Multi-item capacitated lot sizing (Wagner-Whitin with a shared capacity).
int nbPeriods = ...;
range Periods = 1..nbPeriods;
range Periods0 = 0..nbPeriods;
{string} Items = ...;
int demand[Items][Periods] = ...;
float setupCost[Items] = ...;
float holdCost[Items] = ...;
float useRate[Items] = ...;
float capacity[Periods] = ...;
int initStock[Items] = ...;

dvar float+ make[Items][Periods];
dvar float+ stock[Items][Periods0];
dvar boolean setup[Items][Periods];

minimize sum(i in Items, t in Periods) (setupCost[i] * setup[i][t] + holdCost[i] * stock[i][t]);
subject to {
  forall(i in Items) stock[i][0] == initStock[i];
  forall(i in Items, t in Periods)
    flow: stock[i][t-1] + make[i][t] == demand[i][t] + stock[i][t];
  // produce only after a setup, never more than the rest of the horizon needs
  forall(i in Items, t in Periods)
    make[i][t] <= (sum(s in t..nbPeriods) demand[i][s]) * setup[i][t];
  forall(t in Periods)
    cap: sum(i in Items) useRate[i] * make[i][t] <= capacity[t];
}
