// Project selection with logical rules between projects (textbook capital budgeting).
{string} Projects = ...;
float npv[Projects] = ...;
float capex[Projects] = ...;
float budget = ...;

dvar boolean pick[Projects];
dvar boolean bigYear;

maximize sum(p in Projects) npv[p] * pick[p] - 5 * bigYear;
subject to {
  sum(p in Projects) capex[p] * pick[p] <= budget;
  // the plant needs the road
  pick["plant"] == 1 => pick["road"] == 1;
  // port and airport exclude each other
  !(pick["port"] == 1 && pick["airport"] == 1);
  // if two or more of the big ones go ahead, the year is a big year
  sum(p in Projects: capex[p] >= 40) pick[p] >= 2 => bigYear == 1;
  // the bridge goes ahead exactly when road or rail does
  (pick["road"] + pick["rail"] >= 1) == pick["bridge"];
  // the school or the clinic, at least one
  pick["school"] == 1 || pick["clinic"] == 1;
  forall(p in Projects: p in {"rail", "port"}) pick[p] == 0 => pick["airport"] == 0 || pick["road"] == 1;
}
