// Chebyshev (min-max) line fit: the largest absolute residual is minimised.
int nbPoints = ...;
range Points = 1..nbPoints;
float x[Points] = ...;
float y[Points] = ...;

dvar float a in -100..100;
dvar float b in -100..100;
dvar float+ worst;

minimize worst;
subject to {
  forall(i in Points) abs(y[i] - a - b * x[i]) <= worst;
}
