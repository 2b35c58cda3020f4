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
}


@pytest.mark.parametrize("name", list(CASES))
def test_dependent_loops_match_enumeration(name):
    body, sense, fn = CASES[name]
    _, _, _, res = compile_and_run(HEAD + body)
    values = [v for v in (fn(dict(zip(I, xs))) for xs in itertools.product(range(4), repeat=3)) if v is not None]
    assert res["status"] == "OPTIMAL", res.get("message")
    assert res["objective_value"] == pytest.approx(max(values) if sense == "max" else min(values))
