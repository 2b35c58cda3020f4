"""piecewise over decision expressions: convex pieces where they are minimised
(concave where maximised) by rows alone, with no bounds needed; every other
position with binaries over the argument's range. Each optimum is compared
with an independent convex-combination formulation solved by CBC."""
import math

import pytest

from support.front import compile_and_run
from support.oracles import cbc_optimum, lambda_piecewise

WIDE = 60  # reference bounds for variables the model leaves free: the optima lie well inside


def _f(slopes, points, anchor):
    """The function itself, by integrating the slopes from the anchor."""
    def prim(z):
        lo = points[0] if points else 0.0
        if z <= lo:
            return slopes[0] * (z - lo)
        acc = 0.0
        for k, b in enumerate(points):
            hi = points[k + 1] if k + 1 < len(points) else math.inf
            if z <= hi:
                return acc + slopes[k + 1] * (z - b)
            acc += slopes[k + 1] * (hi - b)
        return acc
    ax, ay = anchor
    return lambda z: ay + prim(z) - prim(ax)


def _lam(pulp, prob, expr, lo, hi, slopes, points, anchor=(0, 0), tag="p"):
    """f(expr) over [lo, hi] as a convex combination of adjacent breakpoints,
    one binary per segment."""
    f = _f(slopes, points, anchor)
    return lambda_piecewise(pulp, prob, expr, lo, hi, points, f, tag)


def _xy(prob, xb=(-WIDE, WIDE), yb=(0, 4)):
    return prob.add_variable("x", *xb), prob.add_variable("y", *yb)


def _convex_min(prob, pulp):
    x, y = _xy(prob)
    prob += _lam(pulp, prob, x, -WIDE, WIDE, [-2, 1, 3], [1, 3]) + 2 * y
    prob += x + y >= 4


def _concave_max(prob, pulp):
    x, y = _xy(prob)
    prob += _lam(pulp, prob, x - y, -2 * WIDE, 2 * WIDE, [3, 1, -1], [0, 2], (0, 5)) - y
    prob += x <= 3 * y


def _convex_le(prob, pulp):
    x, y = _xy(prob)
    prob += x + y
    prob += _lam(pulp, prob, x + 2 * y, -3 * WIDE, 3 * WIDE, [1, 4], [2]) <= 10


def _convex_ge(prob, pulp):
    x, y = _xy(prob, (-5, 5), (0, 4))
    prob += x + 3 * y
    prob += _lam(pulp, prob, x - y, -9, 5, [-2, 1], [0]) >= 5
    prob += x >= -2


def _nonconvex_min(prob, pulp):
    x, y = _xy(prob, (-3, 6), (0, 4))
    prob += _lam(pulp, prob, x + 1, -2, 7, [4, 1, 6], [2, 4]) - 0.5 * x + y
    prob += x + y >= 1


def _equal(prob, pulp):
    x, y = _xy(prob, (-3, 6), (0, 4))
    t = prob.add_variable("t")
    prob += t + x
    prob += t == _lam(pulp, prob, 2 * x, -6, 12, [-1, 2, 0.5], [0, 4], (1, 1))
    prob += t >= y - 1


def _indexed(prob, pulp):
    d = {1: 2, 2: -1, 3: 4}
    x = {a: prob.add_variable(f"x{a}", -WIDE, WIDE) for a in d}
    prob += pulp.lpSum(_lam(pulp, prob, x[a] - d[a], -2 * WIDE, 2 * WIDE, [-1, 3], [0], tag=f"a{a}") for a in d)
    prob += pulp.lpSum(x.values()) == 9


HEAD = "dvar float x; dvar float y in 0..4;\n"
BOX = "dvar float x in -5..5; dvar float y in 0..4;\n"
CASES = [
    # (model, reference, sense, binaries expected)
    (HEAD + "minimize piecewise{-2 -> 1; 1 -> 3; 3} x + 2 * y; subject to { x + y >= 4; }", _convex_min, "min",
     False),
    (HEAD + "maximize piecewise{3 -> 0; 1 -> 2; -1}(0, 5) (x - y) - y; subject to { x <= 3 * y; }", _concave_max,
     "max", False),
    (HEAD + "maximize x + y; subject to { piecewise{1 -> 2; 4} (x + 2 * y) <= 10; }", _convex_le, "max", False),
    (BOX + "minimize x + 3 * y; subject to { piecewise{-2 -> 0; 1} (x - y) >= 5; x >= -2; }", _convex_ge, "min", True),
    ("dvar float x in -3..6; dvar float y in 0..4;\n"
     "minimize piecewise{4 -> 2; 1 -> 4; 6} (x + 1) - 0.5 * x + y; subject to { x + y >= 1; }", _nonconvex_min,
     "min", True),
    ("dvar float x in -3..6; dvar float y in 0..4; dvar float t;\n"
     "minimize t + x; subject to { t == piecewise{-1 -> 0; 2 -> 4; 0.5}(1, 1) (2 * x); t >= y - 1; }", _equal,
     "min", True),
    ("range A = 1..3; int d[A] = [2, -1, 4]; dvar float x[A];\n"
     "minimize sum(a in A) piecewise{-1 -> 0; 3} (x[a] - d[a]); subject to { sum(a in A) x[a] == 9; }", _indexed,
     "min", False),
]


def _indexed_slopes(prob, pulp):
    x, y = _xy(prob, (-10, 10), (0, 4))
    prob += _lam(pulp, prob, x, -10, 10, [-1, 1, 2], [2, 5]) + y
    prob += x + y >= 3


def _indexed_filtered(prob, pulp):
    x, y = _xy(prob, (-10, 10), (0, 4))
    prob += _lam(pulp, prob, x - y, -14, 10, [3, 2, -2], [-1, 4], (1, 2)) - x
    prob += x <= 2 * y + 3


def _indexed_nonconvex(prob, pulp):
    x = prob.add_variable("x", 0, 8)
    prob += _lam(pulp, prob, x, 0, 8, [2, -1, 1], [3, 6]) - 0.25 * x
    prob += x >= 1


PW_DATA = "int n = 3; float s[1..n] = [-1, 1, 2]; float b[1..n-1] = [2, 5];\n"
CASES += [
    (PW_DATA + "dvar float x in -10..10; dvar float y in 0..4;\n"
     "minimize piecewise(i in 1..n-1) {s[i] -> b[i]; s[n]} x + y; subject to { x + y >= 3; }", _indexed_slopes,
     "min", False),
    ("{int} K = {1, 2, 3, 4}; float s[K] = [3, 7, 2, -2]; float b[K] = [-1, 0, 4, 9];\n"
     "dvar float x in -10..10; dvar float y in 0..4;\n"
     "maximize piecewise(k in K: k != 2 && k < 4) {s[k] -> b[k]; s[4]} (1, 2) (x - y) - x;"
     " subject to { x <= 2 * y + 3; }", _indexed_filtered, "max", False),
    ("int m = 2; float s[1..m+1] = [2, -1, 1]; float b[1..m] = [3, 6];\ndvar float x in 0..8;\n"
     "minimize piecewise(i in 1..m) {s[i] -> b[i]; s[m+1]} x - 0.25 * x; subject to { x >= 1; }",
     _indexed_nonconvex, "min", True),
]


@pytest.mark.parametrize("model, ref, sense, binaries", CASES)
def test_piecewise_positions_match_cbc(model, ref, sense, binaries):
    ast, _, _, res = compile_and_run(model)
    assert res["status"] == "OPTIMAL", res.get("message")
    assert res["objective_value"] == pytest.approx(cbc_optimum(ref, sense), abs=1e-6)
    made = [d for d in ast["declarations"] if d.get("var_type") == "boolean"]
    assert bool(made) == binaries, made


# every refusal of a piecewise function names its file, line and column
@pytest.mark.parametrize("model, word", [
    ("float s[1..2] = [1, 2]; float b[1..2] = [3, 1];\ndvar float x;\n"
     "minimize piecewise(i in 1..2) {s[i] -> b[i]; 3} x;", "b[i]"),
    ("int n = 2; float s[1..2] = [1, 2];\ndvar float x;\nminimize piecewise(i in 1..n) {s[i] -> i; s[i]} x;", "s[i]}"),
    ("float s[1..2] = [1, 2];\ndvar float x;\nminimize piecewise(i in 1..2) {s[i] -> s[i + 1]; 1} x;", "s[i + 1]"),
    ("float s[1..2] = [1, 2];\ndvar float x;\nminimize piecewise(i in 1..2) {s[i] -> x; 1} x;", "x;"),
    ("float s[1..2] = [1, 2];\ndvar float x;\nminimize piecewise{1 -> 2; 3}(1) x;", ") x"),
    ("float s[1..2] = [1, 2];\ndvar float x;\nminimize pwl(x);", "pwl"),
])
def test_piecewise_refusals_are_located(model, word):
    from quillon.pellbrook import SemanticError
    from quillon.quillon_core import OPLSyntaxError as OplSyntaxError
    from quillon.quillon_core import OPLCompiler

    with pytest.raises((SemanticError, OplSyntaxError)) as err:
        OPLCompiler().compile_model(model, model_name="pw.mod")
    assert (err.value.filename, err.value.lineno) == ("pw.mod", 3), str(err.value)
    assert err.value.offset == model.splitlines()[2].index(word) + 1, str(err.value)


@pytest.mark.parametrize("model, largest", [
    # pieces of lengths 2, 2, 1 over 0..5 and no jump: the slopes multiply no binary
    ("dvar float x in 0..5;\nminimize piecewise{4 -> 2; 1 -> 4; 6} x;", 2.0),
    # a jump of height 7 at 2 (the piece between the equal breakpoints)
    ("dvar float x in 0..5;\nminimize piecewise{1 -> 2; 7 -> 2; 1} x;", 7.0),
    # bounded by rows: pieces of lengths 10, 3 and 5 over -9..9
    ("dvar float x;\nminimize piecewise{-1 -> 1; 2 -> 4; -3} x;\nsubject to { x >= -9; x <= 9; }", 10.0),
    # nothing bounds it: rays at both ends, the middle piece's length 3 the largest written
    ("dvar float x;\nminimize piecewise{-1 -> 1; 2 -> 4; -3} x;", 3.0),
])
def test_piecewise_big_m_is_the_largest_length_or_jump_every_time(model, largest):
    # the largest number the lowering wrote on one of its binaries, handed to the
    # generator for the solver's integrality tolerance; compiled again and again
    # with the earlier trees freed, it must not depend on what the heap held
    from quillon.quillon_core import OPLCompiler

    seen = set()
    for _ in range(6):
        ast, _data = OPLCompiler().parse_model(model, None)
        seen.add(ast.get("big_m"))
        del ast, _data
    assert seen == {largest}
