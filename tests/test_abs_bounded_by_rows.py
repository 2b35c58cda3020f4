"""abs over decisions in a position that needs its selection (maximised, bounded
below in a row), where the columns of its argument have a known end on one side
and only rows over several columns bound the other: the column z made for
abs(a) gets the row z <= |a(r)| + sum |c_i| |x_i - r_i| (r_i each column's known
end), through which the generator bounds z, so each selector's M is
hi(z) - lo(term) from the rows, never the default. Each model is solved to the
optimum of its own PuLP/CBC formulation."""
import re

import pytest

from support.front import built
from support.oracles import cbc_optimum, equal_to_extremum
from support.running import run_script


build = built


def selector_ms(gen):
    """The M of every selector row: a selector's coefficient over the abs
    column's in the same inequality row (the generator scales rows)."""
    names = gen.var_names
    ms = []
    for r in gen.A_ub:
        sel = [v for j, v in enumerate(r) if v != 0.0 and re.fullmatch(r"_max_\d+_s\d+(_.*)?", names[j])]
        col = [v for j, v in enumerate(r) if v != 0.0 and re.fullmatch(r"_max_\d+(_\d+)*", names[j])]
        if sel:
            assert len(sel) == 1 and len(col) == 1, [names[j] for j, v in enumerate(r) if v != 0.0]
            ms.append(abs(sel[0] / col[0]))
    assert ms, names
    return sorted(ms)


def abs_of(pulp, prob, a, tag, big):
    z = prob.add_variable(f"z{tag}")
    equal_to_extremum(pulp, prob, z, [a, -a], "max", f"s{tag}", big)
    return z


def ref_budget(prob, pulp):
    x1, x2 = prob.add_variable("x1", 0, 10), prob.add_variable("x2", 0, 10)
    prob += abs_of(pulp, prob, x1 - x2, "", 40) - 0.5 * x2
    prob += x1 + x2 <= 10


def ref_capacity(prob, pulp):
    cap = [5, 8]
    x = [prob.add_variable(f"x{i}", 0) for i in range(2)]
    o = [prob.add_variable(f"o{i}", cat="Binary") for i in range(2)]
    prob += abs_of(pulp, prob, x[0] - x[1], "", 40) - 2 * o[0] - 3 * o[1]
    for i in range(2):
        prob += x[i] <= cap[i] * o[i]


def ref_flow(prob, pulp):
    s = prob.add_variable("s", 0, 6)
    f1, f2 = prob.add_variable("f1", 0), prob.add_variable("f2", 0)
    prob += s + f2
    prob += f1 + f2 == s
    prob += abs_of(pulp, prob, f1 - 2 * f2, "", 60) >= 3


def ref_below_zero(prob, pulp):
    x, y = prob.add_variable("x", -4), prob.add_variable("y", 0)
    prob += abs_of(pulp, prob, x - y, "", 60) - 2 * y
    prob += x + y <= 6


def ref_upper_ends(prob, pulp):
    x, y = prob.add_variable("x", None, 3), prob.add_variable("y", None, 2)
    prob += abs_of(pulp, prob, x - y, "", 60) - 0.5 * x
    prob += x + y >= -4


def ref_mixed(prob, pulp):
    c = [2, -1, 3]
    x = [prob.add_variable(f"x{i}", 0) for i in range(3)]
    prob += abs_of(pulp, prob, pulp.lpSum(c[i] * x[i] for i in range(3)) - 4, "", 100) - x[2]
    prob += pulp.lpSum(x) <= 5


def ref_integer(prob, pulp):
    n = [prob.add_variable(f"n{i}", 0, cat="Integer") for i in range(2)]
    prob += abs_of(pulp, prob, 3 * n[0] - 2 * n[1] - 1, "", 60) - n[0] - n[1]
    prob += 2 * n[0] + n[1] <= 7


def ref_indexed(prob, pulp):
    t = [3, 5]
    x = [prob.add_variable(f"x{i}", 0) for i in range(2)]
    y = [prob.add_variable(f"y{i}", 0) for i in range(2)]
    prob += pulp.lpSum(abs_of(pulp, prob, x[i] - y[i] - t[i], str(i), 60) for i in range(2)) - pulp.lpSum(y)
    for i in range(2):
        prob += x[i] + y[i] <= 4 * (i + 1)


# (model, reference, sense, the selectors' M: hi(z) - lo(a) and hi(z) - lo(-a),
# hi(z) = |a(r)| + sum |c_i| (hi(x_i) - r_i) through the row made for abs, the
# columns' ranges as the rows imply them)
CASES = {
    # x1, x2 in [0, 10], a in [-10, 10]; z <= x1 + x2: hi(z) = 20
    "a budget over non-negative columns": ("""
        dvar float+ x1; dvar float+ x2;
        maximize abs(x1 - x2) - 0.5*x2;
        subject to { x1 + x2 <= 10; }""", ref_budget, "max", [30, 30]),
    # x1 in [0, 5], x2 in [0, 8], a in [-8, 5]; hi(z) = 13
    "capacity times a binary": ("""
        range I = 1..2; int cap[I] = [5, 8];
        dvar float+ x[I]; dvar boolean o[I];
        maximize abs(x[1] - x[2]) - 2*o[1] - 3*o[2];
        subject to { forall(i in I) x[i] <= cap[i]*o[i]; }""", ref_capacity, "max", [18, 21]),
    # x in [-4, 6], y in [0, 10], a in [-14, 6]; z <= |-4| + (x + 4) + y: hi(z) = 24
    "a negative lower end": ("""
        dvar float x; dvar float+ y;
        maximize abs(x - y) - 2*y;
        subject to { x >= -4; x + y <= 6; }""", ref_below_zero, "max", [30, 38]),
    # upper ends only: x in [-6, 3], y in [-7, 2], a in [-8, 10]; z <= |3 - 2| + (3 - x) + (2 - y): hi(z) = 19
    "upper ends instead of lower ones": ("""
        dvar float x; dvar float y;
        maximize abs(x - y) - 0.5*x;
        subject to { x <= 3; y <= 2; x + y >= -4; }""", ref_upper_ends, "max", [27, 29]),
    # coefficients of both signs over an index: each |c_i| taken as max |c| = 3;
    # x_i in [0, 5], a in [-9, 21]; z <= 4 + 3 (x1 + x2 + x3): hi(z) = 49
    "data coefficients of mixed signs": ("""
        range I = 1..3; float c[I] = [2, -1, 3];
        dvar float+ x[I];
        maximize abs(sum(i in I) c[i]*x[i] - 4) - x[3];
        subject to { sum(i in I) x[i] <= 5; }""", ref_mixed, "max", [58, 70]),
    # n1 in [0, 3], n2 in [0, 7], a in [-15, 8]; z <= 1 + 3 n1 + 2 n2: hi(z) = 24
    "integer columns": ("""
        range I = 1..2;
        dvar int+ n[I];
        maximize abs(3*n[1] - 2*n[2] - 1) - n[1] - n[2];
        subject to { 2*n[1] + n[2] <= 7; }""", ref_integer, "max", [32, 39]),
    # |a(0)| = t[i], the largest 5 taken for both; i = 1: x, y in [0, 4], a in [-7, 1],
    # hi(z) = 5 + 8 = 13; i = 2: x, y in [0, 8], a in [-13, 3], hi(z) = 5 + 16 = 21
    "abs under a sum over an index": ("""
        range I = 1..2; float t[I] = [3, 5];
        dvar float+ x[I]; dvar float+ y[I];
        maximize sum(i in I) abs(x[i] - y[i] - t[i]) - sum(i in I) y[i];
        subject to { forall(i in I) x[i] + y[i] <= 4*i; }""", ref_indexed, "max", [14, 20, 24, 34]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_abs_bounded_by_rows_takes_its_m_from_them(case):
    model, ref, sense, ms = CASES[case]
    gen, script, texts = build(model)
    assert [t for t in texts if "BIG_M_DEFAULT" in t] == []
    assert not gen._big_m_open
    assert selector_ms(gen) == pytest.approx(ms, rel=1e-6)
    out = run_script(script)
    assert out["status"] == "OPTIMAL", out.get("message")
    assert out["objective_value"] == pytest.approx(cbc_optimum(ref, sense), abs=1e-6)


def disjunction_ms(gen):
    """The M of every row of a disjunction: its binary's coefficient over
    that of f2, which the comparison's normal form scales to 1."""
    names = gen.var_names
    ms = []
    for r in gen.A_ub:
        flag = [v for j, v in enumerate(r) if v != 0.0 and names[j].startswith("or_flag")]
        if flag:
            ms.append(abs(flag[0] / r[names.index("f2")]))
    return sorted(ms)


def test_abs_kept_large_by_bounded_rows_takes_its_m_from_them():
    """abs(f1 - 2 f2) >= 3 is f1 - 2 f2 >= 3 or 2 f2 - f1 >= 3: one binary, a
    row each. f1 and f2 have no upper bound of their own; the flow balance
    f1 + f2 == s with s in [0, 6] keeps both in [0, 6]. Each row's M is the
    largest amount by which its side can fail over those bounds: the normal
    form 0.5 f1 - f2 - 1.5 >= 0 falls to -7.5 (M = 7.5), and f2 - 0.5 f1 - 1.5
    >= 0 to -4.5 (M = 4.5)."""
    gen, script, texts = build("""
        dvar float s in 0..6; dvar float+ f1; dvar float+ f2;
        minimize s + f2;
        subject to { f1 + f2 == s; abs(f1 - 2*f2) >= 3; }""")
    assert [t for t in texts if "BIG_M_DEFAULT" in t] == []
    assert not gen._big_m_open
    assert [n for n in gen.var_names if n not in ("s", "f1", "f2")] == ["or_flag_1"]
    assert disjunction_ms(gen) == pytest.approx([4.5, 7.5], rel=1e-6)
    out = run_script(script)
    assert out["status"] == "OPTIMAL", out.get("message")
    assert out["objective_value"] == pytest.approx(cbc_optimum(ref_flow, "min"), abs=1e-6)


def ref_open_above(prob, pulp):
    x, y = prob.add_variable("x", 0, 4), prob.add_variable("y", 0)
    prob += x + y
    prob += abs_of(pulp, prob, x - y, "", 1e4) >= 3


def ref_free(prob, pulp):
    x, y = prob.add_variable("x", 0, 4), prob.add_variable("y")
    prob += x + y
    prob += abs_of(pulp, prob, x - y, "", 1e4) >= 3
    prob += x + y >= 1


# an argument over a column that nothing bounds above: the row made for z
# (where the columns have ends) bounds z by nothing finite, so the default M,
# warned, with its probe; the optimum here does not depend on the limit
DEFAULTED = {
    "a non-negative column with no upper end": ("""
        dvar float x in 0..4; dvar float+ y;
        minimize x + y;
        subject to { abs(x - y) >= 3; }""", ref_open_above, "min"),
    "a column free both ways": ("""
        dvar float x in 0..4; dvar float y;
        minimize x + y;
        subject to { abs(x - y) >= 3; x + y >= 1; }""", ref_free, "min"),
}


@pytest.mark.parametrize("case", list(DEFAULTED))
def test_abs_over_a_column_nothing_bounds_keeps_the_default_m_and_its_probe(case):
    model, ref, sense = DEFAULTED[case]
    gen, script, texts = build(model)
    # kept large, abs is the disjunction of its two rows: the open side is y's own
    assert [t for t in texts if "BIG_M_DEFAULT" in t and "variable 'y'" in t], texts
    assert gen._big_m_open
    assert re.search(r"^big_m_limits = \[\(\d", script, re.M)
    out = run_script(script)
    assert out["status"] == "OPTIMAL", out.get("message")
    assert out["objective_value"] == pytest.approx(cbc_optimum(ref, sense), abs=1e-6)
