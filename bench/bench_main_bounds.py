"""A `main` block's loop of solves that changes one bound each time: 1,000
solves of a 100-row LP (`forall(i in R) row: sum(j in J) a[i][j] * x[j] <=
b[i]`, 100 columns, a dense random matrix, maximised), each after `x[k].UB =
v` for one k, timed by the script itself around the loop (`new
Date().getTime()`), beside the solver's own time: highspy on the same LP, the
same 1,000 changes of one column's bounds (changeColBounds) each followed by
run() and the solution's read (getSolution), in the same process. Both loops'
objectives are summed and must agree. The figure is the ratio of the two
loops' times, the fastest of `--repeat` runs of each.

The same for a small MIP (`--mip-rows` rows over `--mip-cols` integer
columns in 0..10, integral random data, maximised): 1,000 solves, each after
`x[k].UB = v` for one k, against highspy's MIP on the same model changed the
same way in place, each run from nothing (clearSolver: a MIP run from the
last run's basis and point was slower here). Each of the script's solves is the closing block's answer
(the point rounded and checked, the gap closed as the block closes it), the
peer's only HiGHS's run and its point read.

The first solve of the script goes through the closing block and is outside
the timed loop as the model's load and first solve are outside the peer's.

    PYTHONPATH=. .venv/bin/python bench/bench_main_bounds.py [--solves 1000] [--rows 100] [--repeat 3]
        [--mip-solves 1000] [--mip-rows 5] [--mip-cols 10] [--only lp|mip]
"""
import argparse
import os
import tempfile
import time

import numpy as np

MODEL = """
int n = ...; int m = ...; int solves = ...;
range J = 1..n; range R = 1..m;
float a[R][J] = ...; float b[R] = ...; float c[J] = ...;
float ub[1..7] = ...;
dvar KIND;
maximize sum(j in J) c[j] * x[j];
subject to {
  forall(i in R) row: sum(j in J) a[i][j] * x[j] <= b[i];
}
main {
  var m = thisOplModel;
  m.generate();
  cplex.solve();
  var total = 0;
  var start = new Date().getTime();
  for (var t = 0; t < m.solves; t++) {
    m.x[t % m.n + 1].UB = m.ub[t % 7 + 1];
    cplex.solve();
    total += cplex.getObjValue();
  }
  var end = new Date().getTime();
  writeln(end - start, " ", total);
}
"""


def data(n, m, seed=7):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.1, 1.0, (m, n)).round(4)
    b = rng.uniform(20, 40, m).round(4)
    c = rng.uniform(1, 5, n).round(4)
    ub = [0.5, 1, 1.5, 2, 3, 5, 8]
    return a, b, c, ub


def mip_data(n, m, seed=7):
    """A small MIP's data: integral coefficients, each column in 0..10, bounds set in 0..10."""
    rng = np.random.default_rng(seed)
    a = rng.integers(1, 10, (m, n)).astype(float)
    b = rng.integers(20, 60, m).astype(float)
    c = rng.integers(1, 10, n).astype(float)
    ub = [0, 1, 2, 3, 5, 8, 10]
    return a, b, c, ub


def dat_text(n, m, solves, a, b, c, ub):
    return (f"n = {n}; m = {m}; solves = {solves};\n"
            f"a = {a.tolist()};\nb = {b.tolist()};\nc = {c.tolist()};\nub = {ub};\n")


def peer(n, m, solves, a, b, c, ub, mip=False):
    """The same loop on highspy alone: seconds, sum of objectives."""
    import highspy

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    inf = highspy.kHighsInf
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = n, m
    lp.col_cost_ = -c
    lp.col_lower_, lp.col_upper_ = np.zeros(n), np.full(n, 10.0 if mip else inf)
    lp.row_lower_, lp.row_upper_ = np.full(m, -inf), b
    lp.a_matrix_.format_ = highspy.MatrixFormat.kRowwise
    lp.a_matrix_.start_ = np.arange(0, m * n + 1, n)
    lp.a_matrix_.index_ = np.tile(np.arange(n), m)
    lp.a_matrix_.value_ = a.ravel()
    if mip:
        lp.integrality_ = [highspy.HighsVarType.kInteger] * n
    h.passModel(lp)
    h.run()
    total = 0.0
    start = time.perf_counter()
    for t in range(solves):
        h.changeColBounds(t % n, 0.0, ub[t % 7])
        if mip:
            # a MIP run after a change is faster from nothing than from the last run's basis and point
            h.clearSolver()
        h.run()
        x = np.array(h.getSolution().col_value)
        total += float(c @ x)
    return time.perf_counter() - start, total


def ours(n, m, solves, a, b, c, ub, mip=False):
    from quillon import _solve

    with tempfile.TemporaryDirectory() as folder:
        mod, dat = os.path.join(folder, "m.mod"), os.path.join(folder, "m.dat")
        with open(mod, "w") as f:
            f.write(MODEL.replace("KIND", "int x[J] in 0..10" if mip else "float+ x[J]"))
        with open(dat, "w") as f:
            f.write(dat_text(n, m, solves, a, b, c, ub))
        printed = []
        res = _solve.run_main(mod, [dat], write=printed.append)
    ms, total = "".join(printed).split()
    kept = sum("kept model" in s["stats"]["message"] for s in res["solves"])
    return float(ms) / 1000.0, float(total), kept


def compare(what, shape, repeat, mip=False):
    mine = min((ours(*shape, mip=mip) for _ in range(repeat)), key=lambda r: r[0])
    theirs = min((peer(*shape, mip=mip) for _ in range(repeat)), key=lambda r: r[0])
    n, m, solves = shape[:3]
    print(f"{solves} solves of a {m}-row, {n}-column {what}, one bound changed before each")
    print(f"  main block loop   {mine[0]:.3f} s  ({mine[2]} solves on the kept model)  objective sum {mine[1]:.6f}")
    print(f"  highspy alone     {theirs[0]:.3f} s  objective sum {theirs[1]:.6f}")
    print(f"  ratio             {mine[0] / theirs[0]:.2f}")
    assert abs(mine[1] - theirs[1]) <= 1e-6 * max(1.0, abs(theirs[1])), "the loops' objectives differ"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--solves", type=int, default=1000)
    p.add_argument("--rows", type=int, default=100)
    p.add_argument("--cols", type=int, default=100)
    p.add_argument("--mip-solves", type=int, default=1000)
    p.add_argument("--mip-rows", type=int, default=5)
    p.add_argument("--mip-cols", type=int, default=10)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", choices=("lp", "mip"))
    args = p.parse_args()
    if args.only != "mip":
        a, b, c, ub = data(args.cols, args.rows)
        compare("LP", (args.cols, args.rows, args.solves, a, b, c, ub), args.repeat)
    if args.only != "lp":
        a, b, c, ub = mip_data(args.mip_cols, args.mip_rows)
        compare("MIP", (args.mip_cols, args.mip_rows, args.mip_solves, a, b, c, ub), args.repeat, mip=True)


if __name__ == "__main__":
    main()
