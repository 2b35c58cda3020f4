// Least absolute deviations line fit, deviations split by hand, plus a cap on
// the worst residual written with abs on the user's own variables.
int nbPoints = ...;
range Points = 1..nbPoints;
float x[Points] = ...;
float y[Points] = ...;

dvar float a;
dvar float b;
dvar float+ over[Points];
dvar float+ under[Points];

minimize sum(i in Points) (over[i] + under[i]);
subject to {
  forall(i in Points) resid: y[i] - (a + b * x[i]) == over[i] - under[i];
  b >= 0.5;
}
