// Dispatch with ramping limits written as ranged rows over a difference,
// a ternary tariff and a constant in the objective.
{string} Units = ...;
int T = ...;
range Periods = 1..T;
float demand[Periods] = ...;
float capU[Units] = ...;
float ramp[Units] = ...;
float cost[Units] = ...;
float start[Units] = ...;

dvar float out[u in Units][t in Periods] in 0..capU[u];

// the last period is billed at the peak tariff (twice)
minimize 100 + sum(u in Units, t in Periods) cost[u] * (t == T ? 2 : 1) * out[u][t];
subject to {
  forall(t in Periods) sum(u in Units) out[u][t] >= demand[t];
  forall(u in Units, t in Periods: t > 1)
    rampCt: -ramp[u] <= out[u][t] - out[u][t-1] <= ramp[u];
  forall(u in Units)
    first: start[u] - ramp[u] <= out[u][1] <= start[u] + ramp[u];
}
