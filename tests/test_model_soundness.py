"""Small models that once gave a wrong optimum, a success on a failure, or a
script that did not run; each is solved and its optimum checked, or its
SemanticError checked to name the construct."""
import re

import pytest

from conftest import generate, solve
from model_builders import binop, indexed, name, num, over_set, range_index, set_dim, sum_

# ---------------------------------------------------------------------------
# Texts that look like numbers are set elements, never numbers


def weighted_choice(sense="maximize"):
    """sense sum(k in S) p[k]*y[k] over a set of texts, y boolean."""
    decls = [{"type": "typed_set_external", "name": "S"},
             {"type": "parameter_external_indexed", "name": "p", "dimensions": [set_dim("S")]},
             {"type": "dvar_indexed", "name": "y", "var_type": "boolean", "dimensions": [set_dim("S")]}]
    body = binop("*", indexed("p", "k"), indexed("y", "k"))
    return {"declarations": decls, "objective": {"type": sense, "expression": sum_([over_set("k", "S")], body)},
            "constraints": []}


NUMBER_LIKE = ["1.5", "+2", "2", "01", "1", " 3", "1_0", "x1"]


@pytest.mark.parametrize("elems, p, expected", [
    (["x1", "2", "1"], [1, 2, 4], 7),
    (["01", "1"], [5, -3], 5),
    (NUMBER_LIKE, [1, 2, 4, 8, 16, 32, 64, -1], 127),
    (NUMBER_LIKE, dict(zip(NUMBER_LIKE, [1, 2, 4, 8, 16, 32, 64, -1])), 127),
    (NUMBER_LIKE, {"+2": 3, "01": 5, "x1": 7}, 15),              # sparse: the others read 0
])
def test_number_like_texts_are_elements(elems, p, expected):
    result = solve(weighted_choice(), {"S": list(elems), "p": p})
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected)
    _, script = generate(weighted_choice(), {"S": list(elems), "p": p})
    for e in elems:                                              # one column per element
        assert f"'y_{e}'" in script


def test_number_like_texts_do_not_collapse_without_columns():
    ast = {"declarations": [{"type": "typed_set_external", "name": "S"},
                            {"type": "parameter_external_indexed", "name": "c", "dimensions": [set_dim("S")]}],
           "objective": {"type": "maximize", "expression": sum_([over_set("i", "S")], indexed("c", "i"))},
           "constraints": []}
    assert solve(ast, {"S": ["+2", "2"], "c": [9, 5]})["objective_value"] == pytest.approx(14)
    assert solve(ast, {"S": ["+2", "2"], "c": {"2": 5, "+2": 9}})["objective_value"] == pytest.approx(14)


# ---------------------------------------------------------------------------
# A table of data is no number


@pytest.mark.parametrize("decl, expr, value", [
    ({"type": "typed_set_external", "name": "t"}, binop("*", name("t"), name("x")), ["d"]),
    ({"type": "set_declaration", "name": "t", "value": []}, binop("*", name("t"), name("x")), ["d"]),
    ({"type": "parameter_external_indexed", "name": "t", "dimensions": [range_index(1, 2)]},
     binop("+", name("t"), name("x")), [3, 4]),
    ({"type": "parameter_external_indexed", "name": "t", "dimensions": [range_index(1, 2)]},
     binop("-", name("x"), name("t")), {1: 3, 2: 4}),
    ({"type": "parameter_external", "name": "t"}, binop("-", name("x"), {"type": "uminus", "value": name("t")}), {1}),
    ({"type": "parameter_external", "name": "t"}, binop("+", name("x"), name("t")), (1, 2)),
    ({"type": "parameter_external", "name": "t"}, sum_([over_set("k", "K")], binop("*", name("t"), indexed("y", "k"))),
     [0]),
])
def test_a_table_in_arithmetic_is_refused_by_name(decl, expr, value):
    from quillon.pellbrook import SemanticError
    decls = [decl, {"type": "dvar", "name": "x", "var_type": "boolean"},
             {"type": "set_declaration", "name": "K", "value": []},
             {"type": "dvar_indexed", "name": "y", "var_type": "boolean", "dimensions": [set_dim("K")]}]
    ast = {"declarations": decls, "objective": {"type": "maximize", "expression": expr}, "constraints": []}
    with pytest.raises(SemanticError, match="'t' holds .* not a number"):
        generate(ast, {"t": value, "K": ["a"]})


# ---------------------------------------------------------------------------
# A non-finite objective is refused, never reported as an optimum

INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("expr, q, text", [
    (name("q"), NAN, "Objective constant term is not a finite number (nan)"),
    (name("q"), INF, "Objective constant term is not a finite number (inf)"),
    (binop("+", name("x"), name("q")), -INF, "constant term is not a finite number (-inf)"),
    (binop("*", name("q"), name("x")), INF, "coefficient of column 'x' is not a finite number"),
    (binop("*", name("q"), name("x")), NAN, "coefficient of column 'x' is not a finite number (nan)"),
    (binop("+", binop("*", name("q"), name("x")), binop("*", name("q"), name("x"))), 1e308,
     "coefficient of column 'x' is not a finite number"),                 # finite terms, infinite sum
    (binop("+", num(1e308), name("q")), 1e308, "constant term is not a finite number (inf)"),
])
@pytest.mark.parametrize("sense", ["minimize", "maximize"])
def test_a_non_finite_objective_is_refused(expr, q, text, sense):
    from quillon.pellbrook import SemanticError
    decls = [{"type": "parameter_external", "name": "q"}, {"type": "dvar", "name": "x", "var_type": "boolean"}]
    ast = {"declarations": decls, "objective": {"type": sense, "expression": expr}, "constraints": []}
    with pytest.raises(SemanticError, match=re.escape(text)):
        generate(ast, {"q": q})


@pytest.mark.parametrize("q", [NAN, INF, -INF])
def test_a_non_finite_objective_without_columns_is_refused(q):
    from quillon.pellbrook import SemanticError
    ast = {"declarations": [{"type": "parameter_external", "name": "q"}],
           "objective": {"type": "minimize", "expression": binop("+", num(1), name("q"))}, "constraints": []}
    with pytest.raises(SemanticError, match="not a finite number"):
        generate(ast, {"q": q})
