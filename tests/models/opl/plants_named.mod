// Plant production with declared constraint arrays and named single constraints.
{string} Plants = ...;
{string} Markets = ...;
float capacity[Plants] = ...;
float prodCost[Plants] = ...;
float shipCost[Plants][Markets] = ...;
float demand[Markets] = ...;

dvar float+ ship[Plants][Markets];

constraint capCt[Plants];
constraint demCt[Markets];

minimize sum(p in Plants, m in Markets) (prodCost[p] + shipCost[p][m]) * ship[p][m];
subject to {
  forall(p in Plants)
    capCt[p]: sum(m in Markets) ship[p][m] <= capacity[p];
  forall(m in Markets)
    demCt[m]: sum(p in Plants) ship[p][m] >= demand[m];
  ctBalance: sum(m in Markets) ship["east"][m] >= 0.3 * sum(p in Plants, m in Markets) ship[p][m];
}
