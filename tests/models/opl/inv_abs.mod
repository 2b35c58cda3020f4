// Smoothing production: the total absolute change between periods is penalised.
int T = ...;
range Periods = 1..T;
float demand[Periods] = ...;
float unitCost = ...;
float changeCost = ...;
float holdCost = ...;

dvar float make[Periods] in 0..200;
dvar float+ stock[0..T];

minimize sum(t in Periods) (unitCost * make[t] + holdCost * stock[t])
       + changeCost * sum(t in Periods: t > 1) abs(make[t] - make[t-1]);
subject to {
  stock[0] == 20;
  forall(t in Periods) stock[t-1] + make[t] == demand[t] + stock[t];
}
