"""Decisions declared without a domain whose bounds the model's rows state: in CP mode a product, a square,
`abs` or `div` of such a decision needs its range, and OPL's default -maxint..maxint makes a square pass
CP-SAT's 2^62. The lowering takes the bounds the unconditional rows imply (exact propagation over them, from the
bounds the model states, never from a default one) and so solves these models; every answer is checked against
an enumeration over a box the rows themselves enforce. (A linear model reaches this only through `abs`, `min` or
`max` of a term past 2^62, whose coefficient HiGHS's big-M precision rule refuses, so enumeration is the
reference.) A bound that only a
conditional row or a default domain would give is not taken: such a model is still refused by name."""
import itertools

import pytest

from quillon import _solve
from quillon.pellbrook import SemanticError

from support.conformance import case


def solve(model):
    return _solve.solve_texts("using CP;\n" + model, None, model_name="m.mod")


def enumerate_optimum(domains, feasible, objective, sense):
    names, best = list(domains), None
    for values in itertools.product(*(domains[n] for n in names)):
        v = dict(zip(names, values))
        if feasible(v):
            o = objective(v)
            best = o if best is None else sense(best, o)
    return best


BOX = range(-12, 13)  # wider than every bound the rows of these models imply

# id, model (without `using CP;`), domains to enumerate, feasible, objective, sense
CASES = [
    case("cp-bounds-from-rows",
         "dvar boolean u[1..2]; dvar int p[1..2];\n"
         "minimize sum(i in 1..2) (u[i]*(3 + 2*p[i] + p[i]^2)) + 4*u[2];\n"
         "subject to { forall(i in 1..2) { 2*u[i] <= p[i]; p[i] <= 5*u[i] + 0; }\n"
         "  p[1] + p[2] == 7; }",
         {"u1": range(2), "u2": range(2), "p1": BOX, "p2": BOX},
         lambda v: all(2 * v[f"u{i}"] <= v[f"p{i}"] <= 5 * v[f"u{i}"] for i in (1, 2)) and v["p1"] + v["p2"] == 7,
         lambda v: sum(v[f"u{i}"] * (3 + 2 * v[f"p{i}"] + v[f"p{i}"] ** 2) for i in (1, 2)) + 4 * v["u2"],
         min,),
    pytest.param("dvar int x; dvar int y;\nmaximize 4*x*y - y*y;\n"
                 "subject to { x <= 4; x >= -2; y - x <= 3; y - x >= -1; }",
                 {"x": BOX, "y": BOX},
                 lambda v: -2 <= v["x"] <= 4 and -1 <= v["y"] - v["x"] <= 3,
                 lambda v: 4 * v["x"] * v["y"] - v["y"] ** 2, max, id="two-steps"),
    pytest.param("dvar int x;\nmaximize 4*x*x - x;\nsubject to { 3*x <= 10; -3*x <= 10; }",
                 {"x": BOX}, lambda v: -10 <= 3 * v["x"] <= 10, lambda v: 4 * v["x"] ** 2 - v["x"], max,
                 id="rounded-inward"),
    pytest.param("dvar int x; dvar int y in 0..8;\nminimize 4*x*x + y;\nsubject to { 2*x - y == 5; }",
                 {"x": BOX, "y": range(0, 9)}, lambda v: 2 * v["x"] - v["y"] == 5,
                 lambda v: 4 * v["x"] ** 2 + v["y"], min, id="equality"),
    pytest.param("dvar int x; dvar int y;\nmaximize 2*x + abs(3000000000*y - 3);\n"
                 "subject to { x + y <= 6; x >= 0; y >= -4; x - y <= 4; }",
                 {"x": BOX, "y": BOX},
                 lambda v: v["x"] + v["y"] <= 6 and v["x"] >= 0 and v["y"] >= -4 and v["x"] - v["y"] <= 4,
                 lambda v: 2 * v["x"] + abs(3000000000 * v["y"] - 3), max, id="abs"),
    pytest.param("dvar int x; dvar int y;\nminimize 4*x*y;\nsubject to { x + y == 3; x >= -2; y >= -3; }",
                 {"x": BOX, "y": BOX}, lambda v: v["x"] + v["y"] == 3 and v["x"] >= -2 and v["y"] >= -3,
                 lambda v: 4 * v["x"] * v["y"], min, id="bounded-through-the-sum"),
    pytest.param("dvar int x; dvar int y;\nminimize 4*x*x;\nsubject to { x >= 3; y >= 0; x + y <= 2; }",
                 {"x": BOX, "y": BOX}, lambda v: v["x"] >= 3 and v["y"] >= 0 and v["x"] + v["y"] <= 2,
                 lambda v: v["x"] ** 2, min, id="rows-without-solution"),
]


@pytest.mark.parametrize("model, domains, feasible, objective, sense", CASES)
def test_rows_bound_the_decisions_and_the_optimum_is_exact(model, domains, feasible, objective, sense):
    best = enumerate_optimum(domains, feasible, objective, sense)
    res = solve(model)
    if best is None:
        assert res["status"] == "INFEASIBLE", res
        return
    assert res["status"] == "OPTIMAL", res
    assert res["objective_value"] == best, (res["objective_value"], best)


REFUSALS = [
    # only a conditional row bounds x
    case("cp-bounds-not-from-rows",
         "using CP; dvar int x; dvar boolean b;\nminimize 4*x*x;\nsubject to { b == 1 => x <= 3; b == 1 => x >= -3; }",
         2, 10),
    # y has OPL's default domain, so x - y <= 0 bounds x by nothing the model states
    pytest.param("using CP; dvar int x; dvar int y;\nminimize 4*x*x;\nsubject to { x - y <= 0; x + y >= 0; }",
                 2, 10, id="bounded-only-by-defaults"),
]


@pytest.mark.parametrize("model, line, col", REFUSALS)
def test_a_decision_no_row_bounds_is_refused_by_name(model, line, col):
    with pytest.raises(SemanticError) as err:
        _solve.solve_texts(model, None, model_name="m.mod")
    assert "too large for CP-SAT" in str(err.value)
    assert (err.value.filename, err.value.lineno) == ("m.mod", line)
