"""Loops whose range or set depends on another index (`j in lo[i]..hi[i]`,
`j in S[i]`), around plain rows and around max, min, abs and piecewise nodes.
Each optimum is compared with an enumeration of every assignment of x (the
other columns follow from it), written here from the model's meaning."""
import itertools

import pytest

from support.front import compile_and_run

HEAD = ("range I = 1..3; {int} S[I] = [{1, 2}, {3}, {1, 3}]; int lo[I] = [1, 2, 1]; int hi[I] = [2, 3, 3];\n"
        "dvar int x[I] in 0..3; dvar int z[I][I] in 0..5;\n")
I = range(1, 4)
S = {1: [1, 2], 2: [3], 3: [1, 3]}
LO = {1: 1, 2: 2, 3: 1}
HI = {1: 2, 2: 3, 3: 3}


def R(i):
    return range(LO[i], HI[i] + 1)


PERM = {1: 3, 2: 1, 3: 2}
A = {1: 2, 2: 5, 3: 4}
DATA = "int perm[I] = [3, 1, 2]; int a[I] = [2, 5, 4];\n"


def pwl(t):
    return -t if t < 0 else 2 * t


# (model after the declarations, sense, objective of x or None when infeasible)
CASES = {
    "rows over a range read from data": (
        "maximize sum(i in I) x[i]; subject to { forall(i in I, j in lo[i]..hi[i]) x[i] + x[j] <= 4; }",
        "max", lambda x: sum(x.values()) if all(x[i] + x[j] <= 4 for i in I for j in R(i)) else None),
    "range ends computed from data": (
        "maximize sum(i in I) x[i]; subject to { forall(i in I: hi[i] > lo[i], j in lo[i] + 1..hi[i]) "
        "x[i] + 2 * x[j] <= 5; }",
        "max", lambda x: sum(x.values()) if all(x[i] + 2 * x[j] <= 5 for i in I if HI[i] > LO[i]
                                                for j in range(LO[i] + 1, HI[i] + 1)) else None),
    "maximum equal to a column over a dependent range": (
        "maximize sum(i in I, j in lo[i]..hi[i]) z[i][j]; subject to { forall(i in I, j in lo[i]..hi[i]) "
        "z[i][j] == maxl(x[i], x[j]) - x[i]; sum(i in I) x[i] <= 4; }",
        "max", lambda x: sum(max(x[i], x[j]) - x[i] for i in I for j in R(i)) if sum(x.values()) <= 4 else None),
    "maximum equal to a column over a dependent set": (
        "maximize sum(i in I, j in S[i]) z[i][j]; subject to { forall(i in I, j in S[i]) "
        "z[i][j] == maxl(x[i], x[j]) - x[i]; sum(i in I) x[i] <= 4; }",
        "max", lambda x: sum(max(x[i], x[j]) - x[i] for i in I for j in S[i]) if sum(x.values()) <= 4 else None),
    "abs in a sum over a dependent range": (
        "minimize sum(i in I, j in lo[i]..hi[i]) abs(x[i] - x[j] - 1); subject to { sum(i in I) x[i] >= 4; }",
        "min", lambda x: sum(abs(x[i] - x[j] - 1) for i in I for j in R(i)) if sum(x.values()) >= 4 else None),
    "maximum over a dependent range in a disjunction": (
        "minimize sum(i in I) x[i]; subject to { forall(i in I) (max(j in lo[i]..hi[i]) x[j] >= 2) || x[i] >= 3; }",
        "min", lambda x: sum(x.values()) if all(max(x[j] for j in R(i)) >= 2 or x[i] >= 3 for i in I) else None),
    "minimum over a dependent set bounded below": (
        "maximize sum(i in I) x[i]; subject to { forall(i in I) min(j in S[i]) x[j] + x[i] <= 4; }",
        "max", lambda x: sum(x.values()) if all(min(x[j] for j in S[i]) + x[i] <= 4 for i in I) else None),
    "piecewise over a dependent range": (
        "minimize sum(i in I, j in lo[i]..hi[i]) piecewise{-1 -> 0; 2}(x[j] - x[i]); "
        "subject to { sum(i in I) x[i] >= 5; x[1] >= 2; }",
        "min", lambda x: sum(pwl(x[j] - x[i]) for i in I for j in R(i))
        if sum(x.values()) >= 5 and x[1] >= 2 else None),
    # data the front end computes over an index whose range reads another: a table over its union
    "filter computed over a range whose ends the generator reads": (
        "maximize sum(i in I) x[i]; subject to { forall(i in 1..2) x[i] + sum(j in i..i+1 : j % 2 == 1) x[j] <= 4; }",
        "max", lambda x: sum(x.values()) if all(x[i] + sum(x[j] for j in (i, i + 1) if j % 2 == 1) <= 4
                                                for i in (1, 2)) else None),
    "filter reading both indices, undefined off the range": (
        DATA + "maximize sum(i in I) i * x[i]; subject to { forall(i in I) "
        "sum(j in i..3 : a[j - i + 1] % 2 == 0) x[j] <= 3; }",
        "max", lambda x: sum(i * x[i] for i in I) if all(sum(x[j] for j in range(i, 4) if A[j - i + 1] % 2 == 0) <= 3
                                                         for i in I) else None),
    "decision indexed by data over a range whose ends the generator reads": (
        DATA + "maximize sum(i in I) i * x[i]; subject to { forall(i in 1..2) sum(j in i..i+1) x[perm[j]] <= 3; }",
        "max", lambda x: sum(i * x[i] for i in I) if all(x[PERM[i]] + x[PERM[i + 1]] <= 3 for i in (1, 2)) else None),
    "decision indexed by data reading both indices over a dependent set": (
        DATA + "maximize sum(i in I) i * x[i]; subject to { forall(i in I) "
        "sum(j in S[i]) x[perm[(j + i) % 3 + 1]] <= 2 + x[i]; }",
        "max", lambda x: sum(i * x[i] for i in I)
        if all(sum(x[PERM[(j + i) % 3 + 1]] for j in S[i]) <= 2 + x[i] for i in I) else None),
}


# the cases that claim a row of the conformance table
CLAIMS = {"filter computed over a range whose ends the generator reads": "iter-dependent-data-tabulated",
          "filter reading both indices, undefined off the range": "iter-dependent-data-tabulated",
          "decision indexed by data over a range whose ends the generator reads": "iter-dependent-data-tabulated"}


@pytest.mark.parametrize("name", [pytest.param(n, id=n, marks=pytest.mark.conformance(CLAIMS[n])) if n in CLAIMS else n
                                  for n in CASES])
def test_dependent_loops_match_enumeration(name):
    body, sense, fn = CASES[name]
    _, _, _, res = compile_and_run(HEAD + body)
    values = [v for v in (fn(dict(zip(I, xs))) for xs in itertools.product(range(4), repeat=3)) if v is not None]
    assert res["status"] == "OPTIMAL", res.get("message")
    assert res["objective_value"] == pytest.approx(max(values) if sense == "max" else min(values))
