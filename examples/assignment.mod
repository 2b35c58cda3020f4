// Assigning tasks to workers, with rules between choices.
{string} Workers = ...;
{string} Tasks = ...;
float cost[Workers][Tasks] = ...;
int maxLoad = ...;

dvar boolean assign[Workers][Tasks];

minimize sum(w in Workers, t in Tasks) cost[w][t] * assign[w][t];

subject to {
  forall(t in Tasks)
    ctCovered: sum(w in Workers) assign[w][t] == 1;
  forall(w in Workers)
    ctLoad: sum(t in Tasks) assign[w][t] <= maxLoad;

  // if ann audits, bob may not build
  ctRule1: assign["ann"]["audit"] == 1 => assign["bob"]["build"] == 0;
  // carl or dana cooks
  ctRule2: assign["carl"]["cook"] == 1 || assign["dana"]["cook"] == 1;
  // ann does not both build and cook
  ctRule3: !(assign["ann"]["build"] == 1 && assign["ann"]["cook"] == 1);
  // nobody takes both "clean" and "audit"
  forall(w in Workers)
    ctRule4: assign[w]["clean"] + assign[w]["audit"] <= 1;
}
