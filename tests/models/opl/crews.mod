// Crew scheduling: the cheapest teams of each crew pattern that staff every
// period, with a lead hand on duty in every period and a rule for the busy
// night patterns. Solved once by the main block below.
{string} Crews = ...;
int nbPeriods = ...;
range Periods = 1..nbPeriods;
float cost[Crews] = ...;
float leadCost = ...;
int start[Crews] = ...;
int length[Crews] = ...;
int night[Crews] = ...;
int need[Periods] = ...;
int maxTeams = ...;
int works[c in Crews][t in Periods] = start[c] <= t && t < start[c] + length[c];

assert everyPeriodStaffable: forall(t in Periods) or(c in Crews) works[c][t] == 1;
assert and(c in Crews) (length[c] >= 1 && start[c] + length[c] - 1 <= nbPeriods);

dvar int teams[Crews] in 0..10;
dvar boolean lead[Crews];

minimize sum(c in Crews) cost[c] * teams[c] + leadCost * sum(c in Crews) lead[c];
subject to {
  forall(t in Periods)
    staffed: sum(c in Crews: works[c][t] == 1) teams[c] >= need[t];
  // a lead hand rides with a team that works the period
  forall(t in Periods)
    or(c in Crews: works[c][t] == 1) (lead[c] == 1 && teams[c] >= 1);
  and(c in Crews) teams[c] <= maxTeams;
  // many teams on the night patterns need a second lead on a night crew
  (or(c in Crews: night[c] == 1) teams[c] >= 3) => sum(c in Crews: night[c] == 1) lead[c] >= 2;
}

main {
  var clock = new Date();
  var started = clock.getTime();
  thisOplModel.generate();
  cplex.tilim = 30;
  if (cplex.solve()) {
    writeln("cost ", cplex.getObjValue());
    thisOplModel.postProcess();
  } else {
    writeln("no plan");
  }
  writeln("ms ", new Date().getTime() - started);
}
