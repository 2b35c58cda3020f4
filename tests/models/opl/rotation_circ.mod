// Weekly rotation on a circular day set: rest after a night (prevc), next day's cover (nextc).
{string} Days = ...;
{string} Staff = ...;
int needDay[Days] = ...;
int needNight[Days] = ...;
float costNight = ...;

dvar boolean day[Staff][Days];
dvar boolean night[Staff][Days];

minimize sum(s in Staff, d in Days) (day[s][d] + costNight * night[s][d]);
subject to {
  forall(d in Days) {
    sum(s in Staff) day[s][d] >= needDay[d];
    sum(s in Staff) night[s][d] >= needNight[d];
  }
  forall(s in Staff, d in Days) {
    day[s][d] + night[s][d] <= 1;
    // no day shift right after a night shift, the week wrapping round
    night[s][prevc(Days, d)] + day[s][d] <= 1;
    night[s][d] + night[s][nextc(Days, d)] <= 1;
  }
  forall(s in Staff) sum(d in Days) (day[s][d] + night[s][d]) <= 5;
}
