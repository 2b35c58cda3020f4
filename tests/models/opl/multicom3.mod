// Multicommodity transportation with a joint capacity per lane (3-index data).
{string} Orig = ...;
{string} Dest = ...;
{string} Prod = ...;
float supply[Orig][Prod] = ...;
float demand[Dest][Prod] = ...;
float limit = ...;
float cost[Orig][Dest][Prod] = ...;

dvar float+ trans[Orig][Dest][Prod];

minimize sum(i in Orig, j in Dest, p in Prod) cost[i][j][p] * trans[i][j][p];
subject to {
  forall(i in Orig, p in Prod) sum(j in Dest) trans[i][j][p] == supply[i][p];
  forall(j in Dest, p in Prod) sum(i in Orig) trans[i][j][p] == demand[j][p];
  forall(i in Orig, j in Dest) sum(p in Prod) trans[i][j][p] <= limit;
}
