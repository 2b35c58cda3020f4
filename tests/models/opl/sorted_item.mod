// Priority-ordered service: sorted and reversed sets, item() and ord() on them.
sorted {string} Clients = ...;
reversed {int} Levels = ...;
int size[Clients] = ...;
float gain[Levels] = ...;
int capLevel[Levels] = ...;

dvar boolean serve[Clients][Levels];

maximize sum(c in Clients, l in Levels) gain[l] * size[c] * serve[c][l]
       - sum(l in Levels) ord(Levels, l) * sum(c in Clients) serve[c][l];
subject to {
  forall(c in Clients) sum(l in Levels) serve[c][l] <= 1;
  forall(l in Levels) sum(c in Clients) size[c] * serve[c][l] <= capLevel[l];
  // the alphabetically first client must be served at the top level
  serve[item(Clients, 0)][first(Levels)] == 1;
}
