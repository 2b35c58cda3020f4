// Single-item lot sizing with set-up costs (Wagner-Whitin as a MILP).
int nT = ...;
range T = 1..nT;
{int} Periods = asSet(T);
float demand[T] = ...;
float setupCost[T] = ...;
float holdCost = ...;
float prodCost[T] = ...;
float bigM = sum(t in T) demand[t];
float initial = ...;

dvar float+ make[T];
dvar float+ stock[T];
dvar boolean setup[T];

minimize sum(t in T) (setupCost[t] * setup[t] + prodCost[t] * make[t] + holdCost * stock[t]);
subject to {
  stock[first(Periods)] == initial + make[first(Periods)] - demand[first(Periods)];
  // the balance reads the previous period's stock through prev()
  forall(t in Periods: t > first(Periods)) stock[prev(Periods, t)] + make[t] - demand[t] == stock[t];
  forall(t in T) make[t] <= bigM * setup[t];
}
