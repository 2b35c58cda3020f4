// Team formation: pairs of people filtered with a string comparison i < j;
// a pair bonus counts only when both are chosen (linearised by hand).
{string} People = ...;
float skill[People] = ...;
float bonus[People][People] = ...;
int teamSize = ...;

dvar boolean in_[People];
dvar float both[People][People] in 0..1;

maximize sum(p in People) skill[p] * in_[p] + sum(i, j in People: i < j) bonus[i][j] * both[i][j];
subject to {
  sum(p in People) in_[p] == teamSize;
  forall(i, j in People: i < j) {
    both[i][j] <= in_[i];
    both[i][j] <= in_[j];
  }
}
