// Bounded knapsack with a weight and a volume limit; copies bounded from data.
{string} Items = ...;
int value[Items] = ...;
float weight[Items] = ...;
float volume[Items] = ...;
int maxCopies[Items] = ...;
float maxWeight = ...;
float maxVolume = ...;

dvar int take[i in Items] in 0..maxCopies[i];

maximize sum(i in Items) value[i] * take[i];
subject to {
  sum(i in Items) weight[i] * take[i] <= maxWeight;
  sum(i in Items) volume[i] * take[i] <= maxVolume;
}
