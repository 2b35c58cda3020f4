"""HiGHS (SciPy's linprog) and gurobi side by side on the bundled examples and
the suite's model fixtures: optimum and wall time of quillon.solve (front end,
generation and solve) per solver, fastest of three.

    .venv/bin/python bench/bench_gurobi_highs.py
"""
import glob
import os
import sys
import time
import warnings

import quillon
from quillon import _solve

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cases():
    for folder in ("examples", os.path.join("tests", "models")):
        for mod in sorted(glob.glob(os.path.join(REPO, folder, "*.mod"))):
            dat = mod[:-4] + ".dat"
            yield os.path.relpath(mod, REPO), mod, dat if os.path.exists(dat) else None


def timed(mod, dat, solver, repeat=3):
    best, result = None, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        try:
            result = quillon.solve(mod, dat, solver=solver)
        except _solve.SolveError as e:
            return str(e), None
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return result, best


def main():
    import gurobipy
    import scipy

    warnings.simplefilter("ignore")
    print(f"SciPy {scipy.__version__} (HiGHS), gurobipy {gurobipy.__version__}, Python {sys.version.split()[0]}")
    print("| model | HiGHS optimum | gurobi optimum | HiGHS time | gurobi time |")
    print("|---|---|---|---|---|")
    for name, mod, dat in cases():
        cells = []
        times = []
        for solver in ("scipy", "gurobi"):
            res, t = timed(mod, dat, solver)
            if isinstance(res, str):
                cells.append(res)
                times.append("-")
            else:
                cells.append(f"{res['status']} {res['objective_value']:.10g}" if res["objective_value"] is not None
                             else res["status"])
                times.append(f"{t * 1000:.1f} ms")
        print(f"| {name} | {cells[0]} | {cells[1]} | {times[0]} | {times[1]} |")


if __name__ == "__main__":
    main()
