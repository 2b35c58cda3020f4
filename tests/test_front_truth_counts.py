"""Counts of comparisons whose own sides hold truth values: the number of
values a set of decisions takes, `sum(q in Q) (1 <= sum(i in I) (q == x[i]))`,
and its variants (every comparison operator on the inner count, filters on
either sum, the count in the objective and in rows). Each inner comparison
and each comparison of an inner count is a 0/1 column tied exactly to its
truth, so each model has its true optimum; the optimum each back end (MIP
and CP) reports is compared with an enumeration of every assignment, written
here from the model's meaning."""
import itertools
import operator

import pytest

from support.front import solve_text
from support.oracles import enumerated_optimum

HEAD = "range I = 1..3; range Q = 1..3; dvar int x[I] in 1..3; dvar int y in 0..4;\n"

OPS = {"<=": operator.le, ">=": operator.ge, "==": operator.eq, "!=": operator.ne, "<": operator.lt, ">": operator.gt}


def _assignments():
    for x1, x2, x3, y in itertools.product(range(1, 4), range(1, 4), range(1, 4), range(5)):
        yield {"x": {1: x1, 2: x2, 3: x3}, "y": y}


def taken(v, q, idx=(1, 2, 3)):
    """How many of x[i], i in idx, equal q."""
    return sum(v["x"][i] == q for i in idx)


def counted(v, op, k, qs=(1, 2, 3), idx=(1, 2, 3)):
    """How many q in qs have `taken(q) op k`."""
    return sum(OPS[op](taken(v, q, idx), k) for q in qs)


def ge(v, k):
    """How many of x[i] are at least k."""
    return sum(x >= k for x in v["x"].values())


XSUM = lambda v: sum(v["x"].values())  # noqa: E731
ANY = lambda v: True  # noqa: E731

# name: (sense, objective text, rows, objective, condition)
CASES = {
    "the values taken, maximised, one value fixed": (
        "maximize", "sum(q in Q) (1 <= sum(i in I) (q == x[i]))", "x[1] == 1;",
        lambda v: counted(v, ">=", 1), lambda v: v["x"][1] == 1),
    "the values taken, minimised": (
        "minimize", "sum(q in Q) (1 <= sum(i in I) (q == x[i])) + x[2]", "",
        lambda v: counted(v, ">=", 1) + v["x"][2], ANY),
    "every value taken, as a row": (
        "minimize", "3*x[1] + 2*x[2] + x[3]", "sum(q in Q) (1 <= sum(i in I) (q == x[i])) >= 3;",
        lambda v: 3 * v["x"][1] + 2 * v["x"][2] + v["x"][3], lambda v: counted(v, ">=", 1) >= 3),
    "the inner count on the left, >=": (
        "maximize", "sum(i in I) x[i]", "sum(q in Q) (sum(i in I) (q == x[i]) >= 2) >= 1;",
        XSUM, lambda v: counted(v, ">=", 2) >= 1),
    "the inner count <= 1, at most two such values": (
        "maximize", "x[1] - x[2] + x[3]", "sum(q in Q) (sum(i in I) (q == x[i]) <= 1) <= 2;",
        lambda v: v["x"][1] - v["x"][2] + v["x"][3], lambda v: counted(v, "<=", 1) <= 2),
    "the inner count == 1, with filters on both sums": (
        "minimize", "sum(i in I) x[i]", "sum(q in Q: q >= 2) (sum(i in I: i >= 2) (q == x[i]) == 1) == 2;",
        XSUM, lambda v: counted(v, "==", 1, qs=(2, 3), idx=(2, 3)) == 2),
    "the inner count != 1, every value": (
        "maximize", "sum(i in I) x[i]", "sum(q in Q) (sum(i in I) (q == x[i]) != 1) == 3;",
        XSUM, lambda v: counted(v, "!=", 1) == 3),
    "the inner count != 0, in the objective": (
        "minimize", "sum(q in Q) (sum(i in I) (q == x[i]) != 0) - x[1]", "",
        lambda v: counted(v, "!=", 0) - v["x"][1], ANY),
    "strict comparisons of the inner count": (
        "maximize", "y", "y <= sum(q in Q) (sum(i in I) (q != x[i]) > 1) + sum(q in Q) (0 < sum(i in I) (q == x[i]));",
        lambda v: v["y"],
        lambda v: v["y"] <= sum(sum(v["x"][i] != q for i in (1, 2, 3)) > 1 for q in (1, 2, 3)) + counted(v, ">", 0)),
    "the count bounding a variable, with a filter on the outer sum": (
        "maximize", "y + x[3]", "y <= sum(q in Q: q != 2) (1 <= sum(i in I) (q == x[i]));",
        lambda v: v["y"] + v["x"][3], lambda v: v["y"] <= counted(v, ">=", 1, qs=(1, 3))),
    "the count equal to a variable, minimised": (
        "minimize", "-y + x[1]", "y == sum(q in Q) (1 <= sum(i in I) (q == x[i]));",
        lambda v: -v["y"] + v["x"][1], lambda v: v["y"] == counted(v, ">=", 1)),
    "a number compared with the count of counts": (
        "minimize", "sum(i in I) x[i]", "2 <= sum(q in Q) (2 > sum(i in I) (q == x[i]));",
        XSUM, lambda v: 2 <= counted(v, "<", 2)),
    # strict thresholds of plain counts, kept as written, under logic and as terms
    "a strict count under a disjunction": (
        "maximize", "y + x[1]", "(sum(i in I) (x[i] >= 2) > 1) || y <= 1;",
        lambda v: v["y"] + v["x"][1], lambda v: ge(v, 2) > 1 or v["y"] <= 1),
    "a strict count as the consequence of an implication": (
        "maximize", "y - sum(i in I) x[i]", "y >= 3 => sum(i in I) (x[i] >= 2) > 2;",
        lambda v: v["y"] - XSUM(v), lambda v: v["y"] < 3 or ge(v, 2) > 2),
    "strict counts as terms of a row": (
        "maximize", "y", "y == (sum(i in I) (x[i] >= 2) > 1) + (sum(i in I) (x[i] >= 3) < 1); x[1] == 1;",
        lambda v: v["y"], lambda v: v["y"] == (ge(v, 2) > 1) + (ge(v, 3) < 1) and v["x"][1] == 1),
    "a negated strict count": (
        "maximize", "y - x[3]", "!(sum(i in I) (x[i] >= 2) > 1) && y <= 2 + x[2];",
        lambda v: v["y"] - v["x"][3], lambda v: not ge(v, 2) > 1 and v["y"] <= 2 + v["x"][2]),
}


@pytest.mark.conformance("ct-counted-counts")
@pytest.mark.parametrize("cp", [False, True], ids=["mip", "cp"])
@pytest.mark.parametrize("name", list(CASES))
def test_counts_of_counted_comparisons_match_enumeration(name, cp):
    sense, objective_text, rows, objective, condition = CASES[name]
    model = ("using CP;\n" if cp else "") + HEAD + f"{sense} {objective_text};\nsubject to {{ {rows} }}"
    res = solve_text(model)
    assert res["status"] == "OPTIMAL", res.get("message")
    expected = enumerated_optimum(_assignments(), objective, sense, condition)
    assert res["objective_value"] == pytest.approx(expected, abs=1e-6)
