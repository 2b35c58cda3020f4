// Variables bounded by data arrays; an int set; ranges from data; labels.
{int} Years = ...;
int lo = ...;
int hi = ...;
range J = lo..hi;
float Low[J] = ...;
float Up[J] = ...;
float gain[J] = ...;
float budget = ...;

dvar float x[j in J] in Low[j]..Up[j];
dvar float+ spend[Years];

maximize sum(j in J) gain[j] * x[j] - sum(y in Years) 0.5 * spend[y];
subject to {
  total: sum(j in J) x[j] <= budget + sum(y in Years) spend[y];
  forall(y in Years: y mod 2 == 0) evenCap: spend[y] <= y - 2020;
  forall(y in Years: y mod 2 == 1) oddCap: spend[y] <= 1;
  forall(j in J: j > lo) step: x[j] - x[j-1] <= 3;
}
