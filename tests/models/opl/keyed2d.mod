// Assignment with nested keyed data for a 2-index cost.
{string} Teams = ...;
{string} Tasks = ...;
float cost[Teams][Tasks] = ...;
int maxTasks[Teams] = ...;

dvar boolean a[Teams][Tasks];

minimize sum(t in Teams, k in Tasks) cost[t][k] * a[t][k];
subject to {
  forall(k in Tasks) sum(t in Teams) a[t][k] == 1;
  forall(t in Teams) sum(k in Tasks) a[t][k] <= maxTasks[t];
}
