// Energy dispatch: a unit that produces must be committed; float+ output without a declared cap,
// the capacity written as its own row later in the model.
{string} Units = ...;
float minOut[Units] = ...;
float maxOut[Units] = ...;
float fixedC[Units] = ...;
float varC[Units] = ...;
float load = ...;

dvar float+ out[Units];
dvar boolean on[Units];

minimize sum(u in Units) (fixedC[u] * on[u] + varC[u] * out[u]);
subject to {
  forall(u in Units) {
    on[u] == 0 => out[u] == 0;
    on[u] == 1 => out[u] >= minOut[u];
  }
  sum(u in Units) out[u] >= load;
  forall(u in Units) out[u] <= maxOut[u];
}
