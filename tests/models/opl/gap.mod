// Generalized assignment: every task to one agent, agents' capacities respected.
int nbAgents = ...;
int nbTasks = ...;
range Agents = 1..nbAgents;
range Tasks = 1..nbTasks;
int profit[Agents][Tasks] = ...;
int load[Agents][Tasks] = ...;
int capacity[Agents] = ...;

dvar boolean x[Agents][Tasks];

maximize sum(a in Agents, t in Tasks) profit[a][t] * x[a][t];
subject to {
  forall(t in Tasks) sum(a in Agents) x[a][t] == 1;
  forall(a in Agents) sum(t in Tasks) load[a][t] * x[a][t] <= capacity[a];
}
