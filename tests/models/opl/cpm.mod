// Critical path with crashing: precedence pairs as tuples, forall over a pattern.
{string} Acts = ...;
tuple Prec { string before; string after; }
{Prec} Precs = ...;
int dur[Acts] = ...;
int minDur[Acts] = ...;
float crashCost[Acts] = ...;
int deadline = ...;
int longest = max(a in Acts) dur[a];
int horizon = sum(a in Acts) dur[a];

dvar float+ start[Acts];
dvar float crash[a in Acts] in 0..dur[a] - minDur[a];
dvar float+ finish;

minimize sum(a in Acts) crashCost[a] * crash[a];
subject to {
  forall(<b, a> in Precs) start[a] >= start[b] + dur[b] - crash[b];
  forall(a in Acts) finish >= start[a] + dur[a] - crash[a];
  finish <= deadline;
  finish <= horizon + longest;
}
