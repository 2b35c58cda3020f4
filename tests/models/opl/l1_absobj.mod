// Least absolute deviations with abs() in the objective (a convex sum).
int nbPoints = ...;
range Points = 1..nbPoints;
float x[Points] = ...;
float y[Points] = ...;

dvar float a;
dvar float b;

minimize sum(i in Points) abs(y[i] - (a + b * x[i]));
subject to {
  b >= 0.5;
}
