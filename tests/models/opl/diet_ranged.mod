/* Diet with ranged nutrient rows (lo <= expr <= hi), a key field in the food
   tuple, names with spaces, and scientific notation in the data. */
tuple Food {
  key string name;
  float cost;
  float maxServ;
}
{Food} Foods = ...;
{string} Nutrients = ...;
float amount[Foods][Nutrients] = ...;
float lo[Nutrients] = ...;
float hi[Nutrients] = ...;

dvar float+ serv[f in Foods] in 0..f.maxServ;

minimize 1.5 + sum(f in Foods) f.cost * serv[f];   // 1.5 is the fixed daily fee
subject to {
  forall(n in Nutrients)
    nutr: lo[n] <= sum(f in Foods) amount[f][n] * serv[f] <= hi[n];
}
