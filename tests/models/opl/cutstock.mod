// Cutting stock, pattern formulation (patterns listed in the data).
int rollWidth = ...;
{string} Sizes = ...;
int width[Sizes] = ...;
int demand[Sizes] = ...;
int nbPatterns = ...;
range Patterns = 1..nbPatterns;
int fill[Patterns][Sizes] = ...;

assert feasible: forall(p in Patterns) sum(s in Sizes) fill[p][s] * width[s] <= rollWidth;

dvar int+ cut[Patterns];
dexpr float waste = sum(p in Patterns) cut[p] * (rollWidth - sum(s in Sizes) fill[p][s] * width[s]);

minimize sum(p in Patterns) cut[p];
subject to {
  forall(s in Sizes) meet: sum(p in Patterns) fill[p][s] * cut[p] >= demand[s];
}
execute {
  writeln("waste = ", waste);
}
