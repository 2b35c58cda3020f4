// Integer diet with print-only execute blocks and a main block that solves once.
{string} Foods = ...;
{string} Nutrients = ...;
float cost[Foods] = ...;
float amount[Foods][Nutrients] = ...;
float minNeed[Nutrients] = ...;
float maxNeed[Nutrients] = ...;

dvar int servings[Foods] in 0..10;

execute PARAMS {
  writeln("foods: ", Foods);
}

minimize sum(f in Foods) cost[f] * servings[f];
subject to {
  forall(n in Nutrients) {
    low: sum(f in Foods) amount[f][n] * servings[f] >= minNeed[n];
    high: sum(f in Foods) amount[f][n] * servings[f] <= maxNeed[n];
  }
}

execute DISPLAY {
  for (var f in Foods) writeln(f, " ", servings[f]);
}

main {
  thisOplModel.generate();
  if (cplex.solve()) {
    thisOplModel.postProcess();
    writeln("cost ", cplex.getObjValue());
  }
}
