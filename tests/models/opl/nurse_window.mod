// Nurse rostering: at most three working days in any window of four, sliding over ordered days.
{string} Days = ...;
{string} Nurses = ...;
int need[Days] = ...;
float dislike[Nurses][Days] = ...;

dvar boolean work[Nurses][Days];

minimize sum(n in Nurses, d in Days) dislike[n][d] * work[n][d];
subject to {
  forall(d in Days) sum(n in Nurses) work[n][d] >= need[d];
  forall(n in Nurses, d in Days: ord(Days, d) <= card(Days) - 4)
    sum(k in 0..3) work[n][item(Days, ord(Days, d) + k)] <= 3;
  forall(n in Nurses) sum(d in Days) work[n][d] >= 2;
}
