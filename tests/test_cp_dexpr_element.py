"""A dexpr array read at a decision in CP mode (`c[x][y]` with `dexpr float c[m in M][d in D] = ...`): an element
constraint over the dexpr's values, one linear form per index, in the order of its dimensions. Every answer is
checked against an enumeration of the model's small domains in exact arithmetic."""
import itertools
from fractions import Fraction as F

import pytest

from quillon import _solve

from support.conformance import case

HEAD = ("using CP;\nrange M = 1..3;\nrange D = 1..2;\nint w[M][D] = [[1, 5], [4, 2], [3, 3]];\n"
        "dvar int s[M][D] in 0..2;\ndvar int x in M;\ndvar int y in D;\n")
W = {(1, 1): 1, (1, 2): 5, (2, 1): 4, (2, 2): 2, (3, 1): 3, (3, 2): 3}
S = [(m, d) for m in (1, 2, 3) for d in (1, 2)]


def points():
    for sv in itertools.product(range(3), repeat=len(S)):
        for x in (1, 2, 3):
            for y in (1, 2):
                yield dict(zip(S, sv)), x, y


def half(s, m, d):
    return F(s[m, d], 2) + W[m, d]


# id, the model after HEAD, feasible(s, x, y), objective(s, x, y), sense
CASES = [
    case("cp-dexpr-at-decision",
         "dexpr float c[m in M][d in D] = s[m][d] / 2 + w[m][d];\n"
         "minimize (c[x][y] - 4)^2 + c[2][y] - x;\nsubject to { s[1][1] + s[2][2] >= 3; }",
         lambda s, x, y: s[1, 1] + s[2, 2] >= 3,
         lambda s, x, y: (half(s, x, y) - 4) ** 2 + half(s, 2, y) - x, min),
    pytest.param("dexpr int t[m in M] = s[m][1] - s[m][2] + m;\n"
                 "maximize t[x] + 3*y;\nsubject to { t[x] <= 2; s[x][y] == 1; }",
                 lambda s, x, y: s[x, 1] - s[x, 2] + x <= 2 and s[x, y] == 1,
                 lambda s, x, y: s[x, 1] - s[x, 2] + x + 3 * y, max, id="one-dimension-in-rows"),
    pytest.param("dexpr int u[m in M][d in D] = w[m][d] * s[m][d];\n"
                 "maximize u[x][y] - u[3][y] - s[1][1];\nsubject to { x != 2; }",
                 lambda s, x, y: x != 2,
                 lambda s, x, y: W[x, y] * s[x, y] - W[3, y] * s[3, y] - s[1, 1], max, id="data-times-decision"),
]


@pytest.mark.parametrize("model, feasible, objective, sense", CASES)
def test_a_dexpr_array_read_at_a_decision_gives_the_exact_optimum(model, feasible, objective, sense):
    best = None
    for s, x, y in points():
        if feasible(s, x, y):
            o = F(objective(s, x, y))
            best = o if best is None else sense(best, o)
    res = _solve.solve_texts(HEAD + model, None, model_name="m.mod")
    assert res["status"] == "OPTIMAL", res
    assert res["objective_value"] == float(best), (res["objective_value"], best)
    sol = res["solution"]
    s = {(m, d): int(sol[f"s_{m}_{d}"]) for m, d in S}
    x, y = int(sol["x"]), int(sol["y"])
    assert feasible(s, x, y) and F(objective(s, x, y)) == best, sol
