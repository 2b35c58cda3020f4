// Boolean choices linked with &&, ||, ! and != over int variables.
{string} Proj = ...;
float value[Proj] = ...;
float cost[Proj] = ...;
float budget = ...;
dvar boolean take[Proj];
dvar int level in 0..5;

maximize sum(p in Proj) value[p] * take[p] + level;
subject to {
  money: sum(p in Proj) cost[p] * take[p] <= budget;
  eitherOr: take["a"] == 1 || take["b"] == 1;
  notBoth: !(take["c"] == 1 && take["d"] == 1);
  lvl: level != 5;
  lvlLink: level <= 2 + 2 * take["e"];
}
