"""Whole models without constraints: generated through the factory, executed
with SciPy, optimum compared with the value known by hand."""
import pytest

from conftest import generate, run_script
from model_builders import (binop, indexed as ref, name, num, over_range as range_it, over_set as set_it,
                            sum_)


def model(decls, sense, expr):
    return {"declarations": decls, "objective": {"type": sense, "expression": expr}, "constraints": []}


def solved(ast, data):
    gen, script = generate(ast, data)
    res = run_script(script)
    assert res["status"] == "OPTIMAL", res
    return gen, script, res


RANGE_1_3 = [{"type": "range_index", "start": num(1), "end": num(3)}]


def test_bounded_lp_over_a_range():
    decls = [{"type": "parameter_external_indexed", "name": "cost", "dimensions": RANGE_1_3},
             {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": RANGE_1_3}]
    expr = binop("+", sum_([range_it("i", 1, 3)], binop("*", ref("cost", "i"), ref("x", "i"))), num(4))
    gen, script, res = solved(model(decls, "minimize", expr), {"cost": [2, 3, 1]})
    assert gen.c == [2.0, 3.0, 1.0]
    assert "# Symbolic objective: sum((cost[i] * x[i]) for i in range(1, 3 + 1))" in script
    assert res["objective_value"] == pytest.approx(4.0)
    assert all(abs(v) < 1e-9 for v in res["solution"].values())


def test_two_dimensional_cost_over_two_sets():
    sets = [{"type": "typed_set_external", "name": "I"}, {"type": "typed_set_external", "name": "J"}]
    dims = [{"type": "named_set_dimension", "name": "I"}, {"type": "named_set_dimension", "name": "J"}]
    decls = sets + [{"type": "parameter_external_indexed", "name": "cost", "dimensions": dims},
                    {"type": "dvar_indexed", "name": "y", "var_type": "boolean", "dimensions": dims}]
    data = {"I": ["a", "b"], "J": ["p", "q", "r"],
            "cost": {"a": {"p": 3, "q": -1, "r": 2}, "b": {"p": -4, "q": 5, "r": 0}}}
    body = binop("*", ref("cost", "i", "j"), ref("y", "i", "j"))
    gen, script, res = solved(model(decls, "maximize", sum_([set_it("i", "I"), set_it("j", "J")], body)), data)
    assert res["objective_value"] == pytest.approx(10.0)  # every positive cost taken
    picked = sorted(k for k, v in res["solution"].items() if v > 0.5)
    assert picked == sorted(n for n, c in zip(gen.var_names, gen.c) if c < 0)
    assert len(picked) == 3


def test_tuple_set_indexed_variable():
    decls = [{"type": "tuple_type", "name": "Arc", "fields": [{"name": "o"}, {"name": "d"}]},
             {"type": "set_of_tuples_external", "name": "A", "tuple_type": "Arc"},
             {"type": "dvar_indexed", "name": "z", "var_type": "boolean",
              "dimensions": [{"type": "named_set_dimension", "name": "A"}]}]
    expr = binop("+", sum_([set_it("a", "A")], ref("z", "a")), num(0.5))
    gen, script, res = solved(model(decls, "maximize", expr), {"A": [[1, 2], [2, 3], [1, 3]]})
    assert gen.var_names == ["z[(1, 2)]", "z[(2, 3)]", "z[(1, 3)]"] and gen.c == [-1.0] * 3
    assert res["objective_value"] == pytest.approx(3.5)


def test_integer_and_boolean_columns():
    decls = [{"type": "dvar", "name": "b", "var_type": "boolean"},
             {"type": "dvar", "name": "m", "var_type": "int+"}]
    expr = binop("-", binop("*", num(2), name("b")), binop("*", num(3), name("m")))
    gen, script, res = solved(model(decls, "maximize", expr), {})
    assert gen.integrality == [1, 1]
    assert "integrality=integrality" in script
    assert res["objective_value"] == pytest.approx(2.0)
    assert res["solution"] == pytest.approx({"b": 1.0, "m": 0.0})


def test_maximisation_with_a_constant_offset():
    decls = [{"type": "dvar_indexed", "name": "x", "var_type": "float+",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(2)}]}]
    expr = binop("-", num(7), sum_([range_it("i", 1, 2)], ref("x", "i")))
    gen, script, res = solved(model(decls, "maximize", expr), {})
    assert gen.c == [1.0, 1.0] and gen.obj_const_offset == 7.0  # negated c, offset kept
    assert "objective_offset = 7.0" in script
    assert res["objective_value"] == pytest.approx(7.0)
