// Multi-dimensional bounded knapsack with integer copies and a tuple set of items.
tuple Item { string name; float value; int maxCopies; }
{Item} Items = ...;
{string} Dims = ...;
float weight[Items][Dims] = ...;
float capacity[Dims] = ...;

dvar int copies[i in Items] in 0..i.maxCopies;

maximize sum(i in Items) i.value * copies[i];
subject to {
  forall(d in Dims)
    ctCap: sum(i in Items) weight[i][d] * copies[i] <= capacity[d];
}
