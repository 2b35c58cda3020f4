// Implications between decisions: opening implies a minimum order.
{string} Sup = ...;
float price[Sup] = ...;
float minOrder[Sup] = ...;
float maxOrder[Sup] = ...;
float fee[Sup] = ...;
float need = ...;
dvar boolean use[Sup];
dvar float+ buy[s in Sup] in 0..maxOrder[s];
minimize sum(s in Sup) (price[s] * buy[s] + fee[s] * use[s]);
subject to {
  total: sum(s in Sup) buy[s] >= need;
  forall(s in Sup) minIfUsed: use[s] == 1 => buy[s] >= minOrder[s];
  forall(s in Sup) zeroIfNot: use[s] == 0 => buy[s] == 0;
}
