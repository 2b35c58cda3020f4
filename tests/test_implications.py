"""Implications `antecedent => consequent`: the rows of each shape, the
optimum every shape must reach (checked by hand and against the independent
enumeration of tests/support/reference.py), the refusals, and random models
of mixed boolean, integer and continuous columns, inside and outside forall,
solved both by the emitted script and by the reference."""
import copy
import random
import warnings

import pytest

from support.running import generate, run_script
from support.model_builders import binop, indexed, iterator, name, num, over_range, paren, range_index, range_spec, constraint as CMP, forall, BOOL, BARE_TRUE as TRUE
from quillon.pellbrook import SemanticError
from support.reference import Reference, solved_reference
import itertools
from support.front import solve_text

EPS = 1e-4  # LOGIC_MARGIN: the margin of a strict comparison inside logic over continuous values
x, y, z, w, b, c = (name(n) for n in "xyzwbc")


def CB(op, left, right):
    """A comparison as an expression (binop with sem_type boolean)."""
    return binop(op, left, right, **BOOL)


def IMP(ant, cons):
    return {"type": "implication_constraint", "antecedent": ant, "consequent": cons}


def AND(left, right):
    return {"type": "and", "left": left, "right": right, "sem_type": "boolean"}


def between(v, lo, hi):
    return [CMP(">=", v, num(lo)), CMP("<=", v, num(hi))]


# Scalars of the shape table: b, c boolean; x, y, z int in [0, 10]; w float in [0, 10].
TYPES = {"b": "boolean", "c": "boolean", "x": "int", "y": "int", "z": "int", "w": "float"}


def scalar_model(constraints, objective, sense="maximize", types=TYPES, bounds=None, decls=()):
    bounds = {n: (0, 10) for n in types if types[n] != "boolean"} if bounds is None else bounds
    d = [{"type": "dvar", "name": n, "var_type": t} for n, t in types.items()] + list(decls)
    cons = [r for n, (lo, hi) in bounds.items() for r in between(name(n), lo, hi)] + list(constraints)
    return {"declarations": d, "objective": {"type": sense, "expression": objective}, "constraints": cons}


def continuous_domain(lo, hi):
    """Integers of [lo, hi] and their neighbours at BOOL_EPS: where the optima
    of models with integral data and margins BOOL_EPS lie."""
    vals = set()
    for k in range(lo, hi + 1):
        vals.update(v for v in (k - EPS, k, k + EPS) if lo <= v <= hi)
    return sorted(vals)


def scalar_domains(types=TYPES, bounds=None):
    bounds = {n: (0, 10) for n in types if types[n] != "boolean"} if bounds is None else bounds
    return {n: (continuous_domain(lo, hi) if types[n] == "float" else range(lo, hi + 1))
            for n, (lo, hi) in bounds.items()}


def rows(gen):
    """[({column: coefficient}, rhs)] of the generator's <= rows."""
    return [({gen.var_names[j]: v for j, v in enumerate(r) if v != 0.0}, rhs) for r, rhs in zip(gen.A_ub, gen.b_ub)]


def agree(ast, data, domains):
    """The script's optimum is the reference's, and its solution satisfies the
    model as the reference reads it. Returns the reference result."""
    ref, expected = solved_reference(ast, data, domains)
    _, script = generate(ast, data)
    out = run_script(script)
    if expected.status == "infeasible":
        assert out["status"] == "INFEASIBLE", (out, expected)
        return expected
    assert out["status"] == "OPTIMAL", (out, expected)
    assert out["objective_value"] == pytest.approx(expected.objective, abs=1e-5), (out, expected)
    feasible, value = ref.check(ref.assignment_from_columns(out["solution"]))
    assert feasible and value == pytest.approx(expected.objective, abs=1e-5), (out["solution"], expected)
    return expected


# ---------------------------------------------------------------------------
# The rows of each shape

def test_equality_antecedent_rows():
    """(x == y) => (z <= 5) over [0, 10]: f = 0 forces |x - y| >= 1 through the
    direction binary, so x == y forces f = 1; f = 1 enforces z <= 5 (M = 5,
    the most z - 5 reaches over [0, 10]).
    No row makes x == y where f = 1: the flag only ever enforces the
    consequent, so being 1 is never an advantage."""
    gen, _ = generate(scalar_model([IMP(CMP("==", x, y), CMP("<=", z, num(5)))], z), {})
    f, d = "implication_flag_c0", "implication_dir_c0"
    assert rows(gen)[-3:] == [
        ({"x": 1.0, "y": -1.0, f: -11.0, d: -11.0}, -1.0),
        ({"x": -1.0, "y": 1.0, f: -11.0, d: 11.0}, 10.0),
        ({"z": 1.0, f: 5.0}, 10.0),
    ]
    assert not any(set(r) == {"x", "y", f} for r, _ in rows(gen))
    assert gen.bounds[-2:] == [[0, 1], [0, 1]] and gen.integrality[-2:] == [1, 1]
    assert gen._impl_counter == 1


@pytest.mark.parametrize("op, types, expected", [
    # x >= 3 holding at x = 3 forces f: f = 0 means x <= 2 (margin 1 over an integer column)
    (">=", TYPES, [({"x": 1.0, "F": -8.0}, 2.0), ({"y": 1.0, "F": 3.0}, 5.0)]),
    # strict: f = 0 means x <= 3, exactly the failure of x > 3
    (">", TYPES, [({"x": 1.0, "F": -7.0}, 3.0), ({"y": 1.0, "F": 3.0}, 5.0)]),
    # continuous x: margin BOOL_EPS
    (">=", dict(TYPES, x="float"), [({"x": 1.0, "F": -(7.0 + EPS)}, 3.0 - EPS), ({"y": 1.0, "F": 3.0}, 5.0)]),
])
def test_inequality_antecedent_rows(op, types, expected):
    """(x op 3) => (y <= 2), x in [0, 10], y in [0, 5]: the antecedent makes
    the flag 1, the flag enforces the consequent; no row makes the antecedent
    hold where the flag is 1 (the flag is never better at 1), so one flag and
    two rows."""
    bounds = {"x": (0, 10), "y": (0, 5)}
    gen, _ = generate(scalar_model([IMP(CMP(op, x, num(3)), CMP("<=", y, num(2)))], y, types=types, bounds=bounds), {})
    flagged = [({("F" if k == "implication_flag_c0" else k): v for k, v in r.items()}, rhs)
               for r, rhs in rows(gen) if "implication_flag_c0" in r]
    assert flagged == [(r, pytest.approx(rhs)) for r, rhs in expected]
    assert [n for n in gen.var_names if n.startswith("implication_")] == ["implication_flag_c0"]


@pytest.mark.parametrize("ant, cons, expected", [
    (CMP("==", b, num(0)), CMP("<=", y, num(5)), [({"y": 1.0, "b": -10.0}, 5.0)]),
    (CMP("==", b, num(0)), CMP("<=", y, num(-3)), [({"y": 1.0, "b": -13.0}, -3.0)]),  # M covers 10 - (-3)
    (CMP("==", b, num(0)), CMP("==", y, num(0)), [({"y": 1.0, "b": -10.0}, 0.0)]),
    (CMP(">", x, num(0)), CMP("==", num(1), b), [({"x": 1.0, "b": -10.0}, 0.0)]),
    (CMP("==", b, num(1)), CMP("==", c, num(1)), [({"b": 1.0, "c": -1.0}, 0.0)]),
    (CMP("==", num(1), b), CMP(">=", c, num(1)), [({"b": 1.0, "c": -1.0}, 0.0)]),
    (CMP("==", b, num(1)), CMP("==", c, num(0)), [({"b": 1.0, "c": 1.0}, 1.0)]),
    (CMP("==", b, num(1)), CMP("<=", c, num(0)), [({"b": 1.0, "c": 1.0}, 1.0)]),
    (CMP("==", paren(CB("==", b, num(1))), TRUE), CMP("==", TRUE, paren(CB("==", c, num(1)))),
     [({"b": 1.0, "c": -1.0}, 0.0)]),
])
def test_shortcut_rows_over_binary_columns(ant, cons, expected):
    gen, _ = generate(scalar_model([IMP(ant, cons)], num(0), bounds={"x": (0, 10), "y": (0, 10)}), {})
    assert rows(gen)[-len(expected):] == expected
    assert "implication_flag_c0" not in gen.var_names


@pytest.mark.parametrize("ant, cons, expected", [
    # a 0/1 literal is its own flag: y + M (b) <= M + 5 with M = 10 - 5
    (CMP("==", b, num(1)), CMP("<=", y, num(5)), [({"y": 1.0, "b": 5.0}, 10.0)]),
    # b == 0: 3 - y <= M b, M = 3 - 0
    (CMP("==", b, num(0)), CMP(">=", y, num(3)), [({"y": -1.0, "b": -3.0}, -3.0)]),
    (CMP("==", b, num(0)), CMP("==", c, num(1)), [({"b": -1.0, "c": -1.0}, -1.0)]),
    (CMP("==", x, num(1)), CMP("==", c, num(0)), None),  # x is no 0/1 column: a flag of its own
])
def test_binary_literal_antecedents_need_no_flag(ant, cons, expected):
    gen, _ = generate(scalar_model([IMP(ant, cons)], num(0), bounds={"x": (0, 10), "y": (0, 10)}), {})
    flags = [n for n in gen.var_names if n.startswith("implication_")]
    if expected is None:
        assert flags == ["implication_flag_c0", "implication_dir_c0"]
        assert rows(gen)[-1] == ({"implication_flag_c0": 1.0, "c": 1.0}, 1.0)
    else:
        assert flags == [] and rows(gen)[-len(expected):] == expected


def test_zero_antecedent_keeps_a_possibly_negative_consequent_at_zero():
    gen, _ = generate(scalar_model([IMP(CMP("==", b, num(0)), CMP("==", y, num(0)))], num(0),
                                   bounds={"y": (-5, 10)}), {})
    assert rows(gen)[-2:] == [({"y": 1.0, "b": -10.0}, 0.0), ({"y": -1.0, "b": -5.0}, 0.0)]


def test_positive_antecedent_big_m_is_the_collected_bound_of_the_column_itself():
    decls = [{"type": "dvar_indexed", "name": "q", "var_type": "float+", "dimensions": [range_index(1, 2)]},
             {"type": "dvar_indexed", "name": "u", "var_type": "boolean", "dimensions": [range_index(1, 2)]}]
    cons = [CMP("<=", indexed("q", 1), num(40)),
            forall([over_range("i", 1, 2)], IMP(CMP(">", indexed("q", "i"), num(0)), CMP("==", indexed("u", "i"), num(1))))]
    with pytest.warns(RuntimeWarning, match="variable 'q_2' has no finite upper bound") as rec:
        gen, _ = generate(scalar_model(cons, num(0), types={}, bounds={}, decls=decls), {"demand": [1, 1]})
    assert rows(gen)[-2:] == [({"q_1": 1.0, "u_1": -40.0}, 0.0), ({"q_2": 1.0, "u_2": -1e6}, 0.0)]
    assert not any("q_1" in str(r.message) for r in rec)


def test_big_m_ignores_a_demand_entry_and_family_bounds():
    """A big-M below the column's range would cut off feasible points: the
    data entry 'demand' and a family-wide collected bound play no part."""
    decls = [{"type": "dvar_indexed", "name": "q", "var_type": "float+", "dimensions": [range_index(1, 4)]},
             {"type": "dvar_indexed", "name": "u", "var_type": "boolean", "dimensions": [range_index(1, 4)]}]
    q = lambda i: indexed("q", i)  # noqa: E731
    cons = [forall([over_range("i", 1, 4)], CMP("<=", q("i"), num(100))),
            forall([over_range("i", 1, 4)], IMP(CMP(">", q("i"), num(0)), CMP("==", indexed("u", "i"), num(1))))]
    ast = scalar_model(cons, binop("-", q(3), indexed("u", 3)), types={}, bounds={}, decls=decls)
    gen, script = generate(ast, {"demand": [10, 20, 30, 40]}, _collected_ubs={"q": 5.0})
    assert rows(gen)[-2] == ({"q_3": 1.0, "u_3": -100.0}, 0.0)
    assert run_script(script)["objective_value"] == pytest.approx(99)


def test_flags_are_numbered_across_constraints_and_skip_taken_names():
    decls = [{"type": "dvar", "name": "implication_flag_c1", "var_type": "boolean"}]
    cons = [IMP(CMP(">=", x, num(1)), CMP("<=", y, num(4))), IMP(CMP("<=", x, num(2)), CMP(">=", z, num(1)))]
    gen, _ = generate(scalar_model(cons, num(0), decls=decls), {})
    assert [n for n in gen.var_names if n.startswith("implication_")] == \
        ["implication_flag_c1", "implication_flag_c0", "implication_flag_c2"]
    assert gen._impl_counter == 3


# ---------------------------------------------------------------------------
# Every point: the rows admit a completion exactly where the implication holds
# (the rows-level checker enumerates the model's columns and searches the
# auxiliary ones)

ROW_SHAPES = [
    (CMP("==", b, num(0)), CMP("<=", y, num(-1))),
    (CMP("==", b, num(0)), CMP("==", y, num(0))),
    (CMP(">", x, num(0)), CMP("==", c, num(1))),
    (CMP(">", w, num(0)), CMP("==", c, num(1))),
    (CMP(">=", x, num(0)), CMP("==", c, num(1))),
    (CMP("==", b, num(1)), CMP("==", c, num(0))),
    (CMP("==", x, num(1)), CMP(">=", y, num(1))),
    (CMP("==", x, num(0)), CMP("<", w, num(1))),
    (CMP("==", b, num(1)), CMP(">=", binop("+", x, y), num(3))),
    (CMP("==", b, num(0)), CMP(">", w, binop("-", y, num(1)))),
    (CMP("==", x, y), CMP("<=", w, num(0.5))),
    (CMP("==", w, num(1)), CMP("==", b, num(1))),
    (CMP(">=", x, num(1)), CMP("<=", y, num(-1))),
    (CMP(">", binop("+", x, w), num(1)), CMP(">=", y, x)),
    (CMP("<=", w, binop("-", x, num(1))), CMP("<", y, num(2))),
    (CMP("<", x, y), CMP("==", TRUE, paren(CB("<=", w, num(0))))),
    (CMP("==", paren(AND(CB(">=", x, num(1)), CB("<=", w, num(1)))), TRUE), CMP("==", c, num(1))),
    (AND(CB("==", b, num(1)), paren(AND(CB("==", x, y), CB(">", w, num(0))))), CMP(">=", y, num(2))),
    (AND(CB("==", b, num(0)), {"type": "or", "left": CB(">=", x, num(2)), "right": CB("<=", y, num(-2))}),
     CMP("<=", w, num(0))),
    (CB(">=", binop("+", x, binop("*", num(2), y)), num(1)), AND(CB("<=", w, num(1)), CB("==", c, num(1)))),
    ({"type": "not", "value": b}, paren(AND(CB(">", w, x), CB("<", y, num(1))))),
]


@pytest.mark.parametrize("ant, cons", ROW_SHAPES)
def test_rows_admit_exactly_the_points_where_the_implication_holds(ant, cons):
    from support.encoding_check import Encoding, check_encoding, truth_of
    bounds = {"x": (-2, 3), "y": (-2, 3), "z": (0, 0), "w": (-2, 3)}
    gen, _ = generate(scalar_model([IMP(ant, cons)], num(0), bounds=bounds), {})
    doms = {"b": [0, 1], "c": [0, 1], "x": range(-2, 4), "y": range(-2, 4), "w": [-2, -1.5, -0.25, 0, 0.5, 1, 2.5, 3]}
    doms = {k: v for k, v in doms.items() if k in gen.var_indices}
    holds = lambda a: (not truth_of(ant, {}, a.get)) or truth_of(cons, {}, a.get)  # noqa: E731
    assert check_encoding(Encoding.from_generator(gen), doms, holds=holds) == 4 * 36 * 8


# ---------------------------------------------------------------------------
# The optimum each shape must reach (by hand; the reference agrees)

SHAPES = [
    # id, constraints, objective, sense, optimum
    ("zero antecedent", [IMP(CMP("==", b, num(0)), CMP("<=", x, num(3)))],
     binop("-", x, binop("*", num(8), b)), "maximize", 3),
    ("zero antecedent, negative c", [IMP(CMP("==", b, num(0)), CMP("<=", y, num(-3))), CMP("==", b, num(1))],
     y, "maximize", 10),
    ("zero antecedent, y == 0 with y below 0", [IMP(CMP("==", b, num(0)), CMP("==", y, num(0)))],
     binop("+", y, binop("*", num(6), b)), "minimize", 0),
    ("positive antecedent", [IMP(CMP(">", x, num(0)), CMP("==", b, num(1)))],
     binop("-", x, binop("*", num(12), b)), "maximize", 0),
    ("positive antecedent, continuous", [IMP(CMP(">", w, num(0)), CMP("==", b, num(1)))],
     binop("-", w, binop("*", num(12), b)), "maximize", 0),
    ("x >= 0 is no positive antecedent", [IMP(CMP(">=", x, num(0)), CMP("==", b, num(1)))],
     b, "minimize", 1),
    ("unit antecedent", [IMP(CMP("==", b, num(1)), CMP("==", c, num(1)))],
     binop("-", binop("*", num(2), b), c), "maximize", 1),
    ("zero literal antecedent, general consequent", [IMP(CMP("==", b, num(0)), CMP(">=", y, num(3)))],
     binop("+", y, binop("*", num(9), b)), "minimize", 3),
    ("unit antecedent, y == 0", [IMP(CMP("==", b, num(1)), CMP("==", c, num(0)))], binop("+", b, c), "maximize", 1),
    ("unit antecedent over an integer column", [IMP(CMP("==", x, num(1)), CMP(">=", y, num(1)))],
     binop("-", x, y), "maximize", 15),
    ("unit antecedent, integer column equal to 1", [IMP(CMP("==", x, num(1)), CMP(">=", y, num(4))),
                                                    CMP("<=", x, num(1))],
     binop("-", x, y), "maximize", 5),
    ("binary antecedent, general consequent", [IMP(CMP("==", b, num(1)), CMP("<=", binop("+", x, w), num(7)))],
     binop("+", binop("+", x, w), binop("*", num(5), b)), "maximize", 20),
    ("equality antecedent holding", [IMP(CMP("==", x, y), CMP("<=", z, num(5))), CMP("==", x, num(3)),
                                     CMP("==", y, num(3))], z, "maximize", 5),
    ("equality antecedent, continuous", [IMP(CMP("==", w, num(4)), CMP("<=", z, num(5)))],
     binop("+", w, binop("*", num(3), z)), "maximize", 40),
    ("non-strict antecedent at its boundary", [IMP(CMP(">=", x, num(3)), CMP("<=", y, num(2))), CMP("==", x, num(3))],
     y, "maximize", 2),
    ("non-strict antecedent, continuous", [IMP(CMP(">=", w, num(3)), CMP("<=", y, num(2)))],
     binop("+", w, y), "maximize", 13 - EPS),
    ("strict antecedent", [IMP(CMP(">", x, num(3)), CMP("<=", y, num(2)))], binop("+", x, y), "maximize", 13),
    ("<= antecedent", [IMP(CMP("<=", binop("+", x, y), num(4)), CMP(">=", z, num(7)))],
     binop("-", binop("+", x, y), z), "minimize", -15),
    ("< antecedent", [IMP(CMP("<", x, y), CMP("<=", z, num(2)))], binop("+", binop("-", y, x), z), "maximize", 12),
    ("strict consequent", [IMP(CMP("==", b, num(1)), CMP("<", y, num(3))), CMP("==", b, num(1))],
     y, "maximize", 2),
    ("strict consequent, continuous", [IMP(CMP(">=", x, num(1)), CMP(">", num(3), w)), CMP(">=", x, num(2))],
     w, "maximize", 3 - EPS),
    ("consequent range is the sum of its terms", [IMP(CMP("==", b, num(1)), CMP(">=", binop("+", x, y), num(15))),
                                                  CMP("==", b, num(0))],
     binop("+", x, y), "minimize", -5),
    ("consequent with a constant", [IMP(CMP(">=", x, num(5)), CMP("<=", binop("-", y, num(4)), z))],
     binop("+", binop("+", x, y), binop("*", num(-1), z)), "maximize", 14),
    ("conjunction compared with true", [IMP(CMP("==", paren(AND(CB(">=", x, num(1)), CB("<=", y, num(4)))), TRUE),
                                            CMP("==", b, num(1)))],
     binop("-", binop("-", x, y), binop("*", num(20), b)), "maximize", 5),
    ("conjunction of three, and-node", [IMP(AND(AND(CB(">=", x, num(1)), CB("==", c, num(1))), CB("<", w, num(2))),
                                            CMP("<=", y, num(1)))],
     binop("+", binop("+", x, y), binop("-", c, w)), "maximize", 20),
    ("conjunction that never holds", [IMP(AND(CB("<=", num(3), num(1)), CB(">=", x, num(1))), CMP("<=", y, num(-4)))],
     y, "maximize", 10),
    ("comparison expressions as sides", [IMP(paren(CB(">=", x, num(3))), CB("<=", y, num(2)))],
     binop("+", x, y), "maximize", 12),
    ("bare 0/1 antecedent and negated consequent", [IMP(b, {"type": "not", "value": c}), CMP("==", b, num(1))],
     binop("+", x, c), "maximize", 10),
    ("negated 0/1 antecedent", [IMP({"type": "not", "value": b}, CB("<=", y, num(2)))],
     binop("+", y, b), "maximize", 11),
    ("coefficients and negation in terms", [IMP(CB(">=", binop("+", x, binop("*", num(2), y)), num(4)),
                                                CB("<=", {"type": "uminus", "value": z}, num(-7)))],
     binop("-", binop("+", x, binop("*", num(2), y)), z), "maximize", 23),
    ("conjunctive consequent", [IMP(CB(">=", x, num(3)), paren(AND(CB("<=", y, num(2)), CB(">=", z, num(4)))))],
     binop("-", binop("+", x, y), z), "maximize", 12),
    ("disjunctive antecedent", [IMP(paren({"type": "or", "left": CB(">=", x, num(3)), "right": CB(">=", y, num(3))}),
                                    CB("<=", binop("+", x, y), num(7)))],
     binop("+", x, y), "maximize", 7),
    ("comparison compared with true", [IMP(CMP("==", TRUE, paren(CB("<=", x, num(2)))),
                                           CMP("==", paren(CB(">=", y, num(6))), TRUE))],
     binop("-", binop("*", num(2), x), y), "minimize", -10),
]


@pytest.mark.parametrize("constraints, objective, sense, optimum", [s[1:] for s in SHAPES],
                         ids=[s[0] for s in SHAPES])
def test_each_shape_reaches_its_optimum(constraints, objective, sense, optimum):
    bounds = {"x": (0, 10), "y": (-5, 10), "z": (0, 10), "w": (0, 10)}
    ast = scalar_model(constraints, objective, sense, bounds=bounds)
    before = copy.deepcopy(ast)
    expected = agree(ast, {}, scalar_domains(bounds=bounds))
    assert ast == before  # the implication nodes are read, never rewritten
    assert expected.objective == pytest.approx(optimum, abs=1e-9)


@pytest.mark.parametrize("p, optimum", [(1, 3), (0, 10)])
def test_a_parameter_antecedent_is_decided(p, optimum):
    decls = [{"type": "parameter_external", "name": "p"}]
    for ant, cons in [(CMP("==", name("p"), num(1)), CMP("<=", x, num(3))),
                      (CMP(">", name("p"), num(0)), CMP("<=", x, num(3))),
                      (CMP("==", paren(CB(">=", name("p"), num(1))), TRUE), CMP("<=", x, num(3)))]:
        gen, script = generate(scalar_model([IMP(ant, cons)], x, decls=decls), {"p": p})
        assert run_script(script)["objective_value"] == pytest.approx(optimum)
        assert not [n for n in gen.var_names if n.startswith("implication_")]


def test_iterator_antecedents_inside_forall_post_only_where_they_hold():
    decls = [{"type": "dvar_indexed", "name": "v", "var_type": "int", "dimensions": [range_index(1, 3)]},
             {"type": "parameter_external_indexed", "name": "cap", "dimensions": [range_index(1, 3)]}]
    v = lambda i: indexed("v", i)  # noqa: E731
    cons = [forall([over_range("i", 1, 3)], CMP("<=", v("i"), num(9))),
            forall([over_range("i", 1, 3)], CMP(">=", v("i"), num(0))),
            forall([over_range("i", 1, 3)], IMP(CMP(">=", name("i"), num(2)), CMP("<=", v("i"), indexed("cap", "i"))))]
    obj = binop("+", binop("+", v(1), v(2)), v(3))
    ast = scalar_model(cons, obj, types={}, bounds={}, decls=decls)
    data = {"cap": [1, 2, 3]}
    assert agree(ast, data, {"v": range(0, 10)}).objective == 9 + 2 + 3


# ---------------------------------------------------------------------------
# Refusals: a clear SemanticError and nothing of the implication in the model

@pytest.mark.parametrize("ant, cons, message", [
    (CMP(">=", x, num(3)), CMP("==", y, num(2)), "Equality consequent not yet supported"),
    (CMP("==", x, y), CMP("==", z, num(1)), "Equality consequent not yet supported"),
    (CMP("!=", x, num(2)), CMP("<=", y, num(3)), "Unsupported implication comparison operator"),
    (CMP(">=", x, num(2)), CMP("!=", y, num(3)), "Unsupported implication comparison operator"),
    ({"type": "sum", "iterators": []}, CMP("<=", y, num(2)),
     "Implication antecedent must be boolean var == 1 or linear constraint"),
    (name("q"), CMP("<=", y, num(2)), "Implication antecedent must be boolean var == 1 or linear constraint"),
    (CMP(">=", x, num(3)), {"type": "or", "left": CB("<=", y, num(2)), "right": CB("<=", z, num(2))},
     "Implication antecedent must be boolean var == 1 or linear constraint"),
    (CMP(">=", x, num(3)), AND(CB("<=", y, num(2)), name("q")), "Implication consequent must be a constraint"),
    (CMP(">=", binop("*", name("w"), name("w")), num(3)), CMP("<=", y, num(2)), "[Nn]on-?linear"),
    (CMP(">=", x, num(3)), CMP("<=", {"type": "tuple_literal", "elements": []}, num(2)),
     "Unsupported linear expression form in implication"),
    (CMP(">=", x, None), CMP("<=", y, num(2)), "Unsupported expression in implication linearization"),
    (CMP(">=", x, name("nothing")), CMP("<=", y, num(2)), "Variable 'nothing' not indexed"),
    (CMP("==", b, num(0)), CMP("<=", name("q"), num(2)), "Implication consequent refers to 'q', which is not a variable column"),
    (CMP("==", b, num(1)), CMP("==", name("q"), num(1)), "Implication consequent refers to 'q', which is not a variable column"),
    (AND(CB(">=", x, num(1)), {"type": "name", "value": "b"}), CMP("<=", y, num(2)), "Unsupported conjunct"),
    (AND({"type": "boolean_literal", "value": False}, {"type": "name", "value": "b"}), CMP("<=", y, num(2)),
     "Unsupported conjunct"),
    (CMP(">", x, num(0)), CMP("==", name("q"), num(1)), "Implication variables not indexed properly"),
    (CMP("==", b, num(1)), {"type": "or", "left": CB("<=", y, num(2)), "right": CB("<=", z, num(2))},
     "Implication consequent must be a constraint"),
    (CMP(">=", x, name("nodata")), CMP("<=", y, num(2)), "Constraint references parameter with no data provided"),
    (CMP(">=", x, indexed("cap", 7)), CMP("<=", y, num(2)), "Index \\[7\\] for 'cap' is out of declared domain"),
    (AND(CB("!=", x, num(1)), CB(">=", y, num(1))), CMP("<=", z, num(2)), "Unsupported implication comparison operator"),
])
def test_refusals_leave_the_model_untouched(ant, cons, message):
    decls = [{"type": "parameter_external", "name": "q"}, {"type": "parameter_external", "name": "nodata"},
             {"type": "parameter_external_indexed", "name": "cap", "dimensions": [range_index(1, 3)]}]
    ast = scalar_model([IMP(ant, cons)], num(0), decls=decls)
    from quillon.dunmarsh import SciPyCodeGenerator
    gen = SciPyCodeGenerator(ast, {"q": 1, "cap": [1, 2, 3]})
    with pytest.raises(SemanticError, match=message.replace("(", r"\(")):
        gen.generate_code()
    assert not [n for n in gen.var_names if not n in TYPES]
    assert not hasattr(gen, "_impl_counter")


def test_missing_sides_raise_key_errors():
    with pytest.raises(KeyError, match="consequent"):
        generate(scalar_model([{"type": "implication_constraint", "antecedent": CMP(">=", x, num(1))}], num(0)), {})


# ---------------------------------------------------------------------------
# Big-M over unbounded columns

def test_an_unbounded_side_uses_big_m_default_and_names_the_variable():
    types = {"x": "int", "y": "float+"}
    ast = scalar_model([IMP(CMP(">=", x, num(3)), CMP("<=", y, num(2)))], binop("+", x, y), types=types,
                       bounds={"x": (0, 10)})
    with pytest.warns(RuntimeWarning) as rec:
        gen, script = generate(ast, {})
    texts = [str(r.message) for r in rec]
    assert any("variable 'y' has no finite upper bound" in t and "BIG_M_DEFAULT (1000000.0)" in t for t in texts)
    assert not any("'x'" in t for t in texts)
    assert rows(gen)[-1] == ({"y": 1.0, "implication_flag_c0": 1e6}, 1e6 + 2.0)
    # x >= 3 forces y <= 2; x = 2 leaves y without end: the solver stops at the
    # big-M's assumed limit, which is no optimum of the model
    out = run_script(script)
    assert out["status"] == "ERROR" and out["objective_value"] is None
    assert "'y'" in out["message"] and "finite bound" in out["message"]


@pytest.mark.parametrize("ant", [CMP(">=", x, num(3)), CMP("==", x, num(3)),
                                 CMP("==", paren(AND(CB(">=", x, num(1)), CB("<=", x, num(8)))), TRUE)])
def test_big_m_warnings_come_at_the_end_of_the_build_once(ant):
    """The warnings of a build are held to its end and said once per kind:
    with warnings raised as errors, generate_code raises the open side's
    warning once the implication's rows are made."""
    from quillon.dunmarsh import SciPyCodeGenerator
    types = {"x": "int", "y": "float+"}
    gen = SciPyCodeGenerator(scalar_model([IMP(ant, CMP("<=", y, num(2)))], x, types=types,
                                          bounds={"x": (0, 10)}), {})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="variable 'y' has no finite upper bound"):
            gen.generate_code()
    assert gen.var_names[:3] == ["x", "y", "implication_flag_c0"] and gen._impl_counter >= 1


def test_bounded_models_warn_nothing_but_the_margin():
    ast = scalar_model([IMP(CMP(">=", x, num(3)), CMP("<=", y, num(2))),
                        IMP(CMP("==", x, y), CMP(">", z, w))], num(0))
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        generate(ast, {})
    # only the strict consequent over continuous z, w leaves out a gap, and says so
    texts = [str(r.message) for r in rec]
    assert texts and all("of w - z with 0" in t and "margin of 0.0001" in t for t in texts), texts


# ---------------------------------------------------------------------------
# Random models
#
# b[1..2] boolean, x[1..2] integer and one continuous w, with integral bounds.
# Constants compared with w sit at distinct offsets per shape (k + 0.125 for
# strict consequents, k + 0.5 for non-strict antecedents, k + 0.75 for equality
# antecedents, x + 0.25): no two margins of BOOL_EPS ever meet at one point or
# at a bound, where the solver's own feasibility tolerance (1e-6) could not
# tell them apart. The reference enumerates w over those points and their
# neighbours at BOOL_EPS.

OFFSETS = (0.0, 0.125, 0.25, 0.5, 0.75)


def w_domain(lo, hi):
    vals = {v for k in range(lo, hi + 1) for o in OFFSETS for v in (k + o - EPS, k + o, k + o + EPS)}
    return sorted(v for v in vals if lo <= v <= hi)


def random_model(seed):
    rnd = random.Random(seed)
    xlo, xhi = rnd.choice([-1, 0]), rnd.choice([2, 3])
    wlo, whi = rnd.choice([-1, 0]), rnd.choice([2, 3])
    a = [rnd.randint(-1, 3) for _ in range(2)]
    decls = [
        {"type": "dvar_indexed", "name": "b", "var_type": "boolean", "dimensions": [range_index(1, 2)]},
        {"type": "dvar_indexed", "name": "x", "var_type": "int", "dimensions": [range_index(1, 2)]},
        {"type": "dvar", "name": "w", "var_type": "float"},
        {"type": "parameter_external_indexed", "name": "a", "dimensions": [range_index(1, 2)]},
    ]
    cons = [forall([over_range("i", 1, 2)], between(indexed("x", "i"), xlo, xhi)[0]),
            forall([over_range("i", 1, 2)], between(indexed("x", "i"), xlo, xhi)[1])] + between(w, wlo, whi)

    def implication(i, j):
        B, X, A = (lambda k, n=n: indexed(n, k) for n in "bxa")
        k = lambda off=0.0: num(rnd.randint(-1, 3) + off)  # noqa: E731
        wrap = lambda node: CMP("==", paren(CB(node["op"], node["left"], node["right"])), TRUE)  # noqa: E731
        ants = {
            "b==1": lambda: CMP("==", B(i), num(1)),
            "b==0": lambda: CMP("==", B(i), num(0)),
            "x==0": lambda: CMP("==", X(i), num(0)),
            "x==1": lambda: CMP("==", num(1), X(i)),
            "x>0": lambda: CMP(">", X(i), num(0)),
            "w>0": lambda: CMP(">", w, num(0)),
            "x>=k": lambda: CMP(">=", X(i), k()),
            "w<=k": lambda: CMP("<=", w, k(0.5)),
            "x+w>k": lambda: CMP(">", binop("+", X(i), w), k()),
            "x-x<k": lambda: CMP("<", binop("-", X(i), X(j)), k()),
            "x==x": lambda: CMP("==", X(i), X(j)),
            "w==k": lambda: CMP("==", w, k(0.75)),
            "x==a": lambda: CMP("==", X(i), A(i)),
            "a>=k": lambda: CMP(">=", A(i), k()),
            "and": lambda: CMP("==", paren(AND(CB(">=", X(i), k()), CB("<=", w, k(0.5)))), TRUE),
            "and-node": lambda: AND(CB("==", B(j), num(1)),
                                    paren(AND(CB(">", X(i), k()), CB(">=", w, binop("+", X(j), num(0.25)))))),
        }
        conss = {
            "b==1": lambda: CMP("==", B(j), num(1)),
            "b==0": lambda: CMP("==", num(0), B(j)),
            "b>=1": lambda: CMP(">=", B(j), num(1)),
            "b<=0": lambda: CMP("<=", B(j), num(0)),
            "x<=k": lambda: CMP("<=", X(j), k()),
            "x>=k": lambda: CMP(">=", X(j), k()),
            "x<k": lambda: CMP("<", X(j), k()),
            "w>k": lambda: CMP(">", w, k(0.125)),
            "w+x<=k": lambda: CMP("<=", binop("+", w, X(i)), k()),
            "b+b>=1": lambda: CMP(">=", binop("+", B(1), B(2)), num(1)),
            "x<=a": lambda: CMP("<=", X(j), binop("-", A(j), num(1))),
        }
        an = rnd.choice(sorted(ants))
        cn = rnd.choice(sorted(conss) + (["x==0"] if an == "b==0" else []))
        if an in ("x==x", "x-x<k", "a>=k") and cn == "w>k":
            # a parameter test, or x[i] vs x[i], is decided without variables and posts the consequent as a
            # plain constraint, where a strict comparison over w is refused
            cn = "w+x<=k"
        ant = ants[an]()
        cons_node = CMP("==", X(j), num(0)) if cn == "x==0" else conss[cn]()
        if ant["type"] == "constraint" and an != "and" and rnd.random() < 0.2:
            ant = wrap(ant)
        if rnd.random() < 0.2:
            cons_node = wrap(cons_node)
        return IMP(ant, cons_node)

    for _ in range(rnd.randint(1, 3)):
        if rnd.random() < 0.4:
            cons.append(forall([over_range("i", 1, 2)], implication("i", rnd.choice(["i", 1, 2]))))
        else:
            cons.append(implication(rnd.randint(1, 2), rnd.randint(1, 2)))
    terms = [binop("*", num(rnd.randint(-3, 3)), v) for v in (indexed("b", 1), indexed("b", 2), indexed("x", 1),
                                                              indexed("x", 2), w)]
    obj = terms[0]
    for t in terms[1:]:
        obj = binop("+", obj, t)
    ast = {"declarations": decls, "objective": {"type": rnd.choice(["minimize", "maximize"]), "expression": obj},
           "constraints": cons}
    return ast, {"a": a}, {"x": range(xlo, xhi + 1), "w": w_domain(wlo, whi)}


@pytest.mark.parametrize("seed", range(80))
def test_random_implication_models_agree_with_the_reference(seed):
    ast, data, domains = random_model(seed)
    agree(ast, data, domains)


def test_random_models_cover_both_outcomes():
    statuses = {solved_reference(*random_model(s))[1].status for s in range(80)}
    assert statuses == {"optimal", "infeasible"}


# ---------------------------------------------------------------------------
# OPL texts through the front end (its sides of `=>` are comparison expressions)

OPL_BASE = "dvar int x in 0..10; dvar int y in 0..10; dvar boolean b; dvar boolean c; dvar float w in 0..5;\n"


@pytest.mark.parametrize("objective, constraints, optimum", [
    ("maximize x + y - 5*b;", "(x >= 3) => (y <= 2);", 12),
    ("maximize x + 10*y - 5*b;", "b == 1 => y <= 2; x == 3; x == 3 => b == 1;", 18),
    ("maximize x + y;", "(x >= 1 && y >= 1) => b == 0; b == 1;", 10),
    ("maximize x + y - 5*b;", "b => y <= 2; b == 1;", 7),
    ("maximize x + y + b;", "!b => y <= 2;", 21),
    ("maximize x + y;", "(x >= 3 || y >= 3) => x + y <= 7;", 7),
    ("maximize x + 2*y;", "x + 2*y >= 4 => y <= 1;", 12),
    ("maximize x + y;", "x == y => x + y <= 4;", 19),
    ("maximize w - 3*b;", "w > 2 => b == 1;", 2),
    ("maximize x + y + w;", "w >= 2.5 => y <= 2;", 22.5 - EPS),
    ("maximize y;", "(b == 1) == true => (y <= 4) == true; b == true;", 4),
    ("maximize x + y;", "x >= 3 => (y <= 2 && x <= 5);", 12),
])
def test_opl_texts_reach_their_optimum(objective, constraints, optimum):
    from support.front import compile_and_run
    _, _, _, res = compile_and_run(OPL_BASE + objective + "\nsubject to { " + constraints + " }")
    assert res["status"] == "OPTIMAL" and res["objective_value"] == pytest.approx(optimum, abs=1e-9)


def test_opl_forall_implications_with_data():
    from support.front import compile_and_run
    model = ("range R = 1..3; int cap[R] = ...; dvar int x[R] in 0..10; dvar boolean u[R];\n"
             "maximize sum(i in R) (x[i] - 2*u[i]);\n"
             "subject to { forall(i in R) x[i] >= 2 => u[i] == 1; forall(i in R) (u[i] == 1) => x[i] <= cap[i] + 4; }")
    _, _, _, res = compile_and_run(model, "cap = [1, 2, 3];")
    assert res["objective_value"] == pytest.approx(3 + 4 + 5)


# ---------------------------------------------------------------------------
# consequents that are disjunctions or negations, from OPL text

IMPLIES = """
{string} P = {"a", "b", "c"};
dvar boolean x[P];
dvar int n in 0..5;
maximize sum(p in P) x[p] + n;
subject to {
  ROW;
  x["a"] + x["b"] + x["c"] <= 2;
  n <= 3 + x["a"];
}
"""


# implications whose consequent is a disjunction or a negation, with the same
# condition over one point (a, b, c, n) for the enumeration
@pytest.mark.parametrize("row, holds", [
    ('x["a"] == 0 => x["b"] == 0 || x["c"] == 1', lambda a, b, c, n: a == 1 or b == 0 or c == 1),
    ('x["a"] == 1 => x["b"] == 0 || x["c"] == 0', lambda a, b, c, n: a == 0 or b == 0 or c == 0),
    ('x["a"] == 1 => (x["b"] == 0 || n <= 2)', lambda a, b, c, n: a == 0 or b == 0 or n <= 2),
    ('x["a"] == 1 => !(x["b"] == 1 && x["c"] == 1)', lambda a, b, c, n: a == 0 or not (b and c)),
    ('n >= 4 => !(x["a"] == 1)', lambda a, b, c, n: n < 4 or a == 0),
    ('n >= 3 => !(x["b"] == 1 || x["c"] == 1) || x["a"] == 0', lambda a, b, c, n: n < 3 or not (b or c) or a == 0),
    ('x["a"] == 1 || x["b"] == 1 => n <= 1', lambda a, b, c, n: not (a or b) or n <= 1),
])
def test_an_implication_of_a_disjunction_or_a_negation_is_exact(row, holds):
    res = solve_text(IMPLIES.replace("ROW", row))
    best = max(a + b + c + n for a, b, c in itertools.product((0, 1), repeat=3) for n in range(6)
               if a + b + c <= 2 and n <= 3 + a and holds(a, b, c, n))
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(best)
