// 0-1 knapsack with a second (volume) limit.
int n = ...;
range Items = 1..n;
float value[Items] = ...;
float weight[Items] = ...;
float volume[Items] = ...;
float maxWeight = ...;
float maxVolume = ...;

dvar boolean take[Items];

maximize sum(i in Items) value[i] * take[i];

subject to {
  ctWeight: sum(i in Items) weight[i] * take[i] <= maxWeight;
  ctVolume: sum(i in Items) volume[i] * take[i] <= maxVolume;
};
