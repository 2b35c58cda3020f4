// 4x4 sudoku as a 0/1 model over a 3-index variable; blocks found with div.
int n = 4;
range R = 1..n;
range V = 1..n;
tuple Clue { int r; int c; int v; }
{Clue} Clues = ...;

dvar boolean x[R][R][V];

// any weighting gives the unique solution; this one reads it back as a number
maximize sum(r, c in R, v in V) v * (10 * r + c) * x[r][c][v];
subject to {
  forall(r, c in R) sum(v in V) x[r][c][v] == 1;
  forall(r in R, v in V) sum(c in R) x[r][c][v] == 1;
  forall(c in R, v in V) sum(r in R) x[r][c][v] == 1;
  forall(b in 0..3, v in V)
    sum(r, c in R: ((r - 1) div 2) * 2 + (c - 1) div 2 == b) x[r][c][v] == 1;
  forall(<r, c, v> in Clues) x[r][c][v] == 1;
}
