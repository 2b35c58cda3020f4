"""Small models that once gave a wrong optimum, a success on a failure, or a
script that did not run; each is solved and its optimum checked, or its
SemanticError checked to name the construct."""
import re

import pytest

from support.running import generate, solve
from support.model_builders import binop, indexed, iterator, name, num, over_set, paren, range_index, set_dim, sum_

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


# ---------------------------------------------------------------------------
# Every script returned runs: data it cannot hold is refused by name

ONE_COLUMN = {"declarations": [{"type": "dvar", "name": "x", "var_type": "boolean"}],
              "objective": {"type": "maximize", "expression": name("x")}, "constraints": []}


def nested(depth, leaf=1, wrap=lambda v: [v]):
    for _ in range(depth):
        leaf = wrap(leaf)
    return leaf


@pytest.mark.parametrize("value", [nested(99), nested(49, wrap=lambda v: {"k": (v,)}),
                                   nested(49, leaf=frozenset(), wrap=lambda v: frozenset([v]))])
def test_deep_data_within_the_limit_runs(value):
    result = solve(ONE_COLUMN, {"unused": value})
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(1)


@pytest.mark.parametrize("value", [nested(101), nested(210), nested(1500), nested(60, wrap=lambda v: {"k": (v,)}),
                                   nested(60, leaf=frozenset(), wrap=lambda v: frozenset([v]))])
def test_data_too_deep_for_a_script_is_refused_by_name(value):
    from quillon.pellbrook import SemanticError
    with pytest.raises(SemanticError, match="Data entry 'unused' is nested deeper than 100 levels"):
        generate(ONE_COLUMN, {"unused": value})


@pytest.mark.parametrize("index", [[[1, 2], [3, 4]], [{"a": 1}, {"b": 2}], ["i1", [2]]])
def test_a_tuple_array_over_unhashable_index_values_is_refused_by_name(index):
    from quillon.pellbrook import SemanticError
    decls = [{"type": "tuple_type", "name": "T", "fields": [{"name": "a"}, {"name": "b"}]},
             {"type": "tuple_array", "name": "arr", "tuple_type": "T", "index_set": "I"}] + ONE_COLUMN["declarations"]
    ast = dict(ONE_COLUMN, declarations=decls)
    with pytest.raises(SemanticError, match="Tuple array 'arr': index set 'I' holds .* which cannot index it"):
        generate(ast, {"arr": [[1, "x"], [2, "y"]], "I": index})
    assert solve(ast, {"arr": [[1, "x"], [2, "y"]], "I": ["i1", (2, 3)]})["objective_value"] == pytest.approx(1)


# ---------------------------------------------------------------------------
# Range bounds read as the iterators read them


@pytest.mark.parametrize("end", [
    paren(num(3)),
    {"type": "uminus", "value": {"type": "uminus", "value": num(3)}},
    {"type": "maxl", "args": [num(2), name("n")]},
    {"type": "minl", "args": [num(5), paren(binop("+", name("n"), num(0)))]},
])
def test_a_named_range_bound_in_any_iterator_form_reads_list_data(end):
    from quillon.pellbrook import SemanticError
    rdim = {"type": "named_range_dimension", "name": "R"}
    decls = [{"type": "parameter_external", "name": "n"},
             {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": end},
             {"type": "parameter_external_indexed", "name": "p", "dimensions": [rdim]},
             {"type": "dvar_indexed", "name": "y", "var_type": "boolean", "dimensions": [rdim]}]
    body = binop("*", indexed("p", "i"), indexed("y", "i"))
    ast = {"declarations": decls, "constraints": [],
           "objective": {"type": "maximize", "expression": sum_([iterator("i", {"type": "named_range", "name": "R"})], body)}}
    assert solve(ast, {"n": 3, "p": [4, -1, 5]})["objective_value"] == pytest.approx(9)
    with pytest.raises(SemanticError, match="'p' has 2 items but declared range 'R' expects 3"):
        generate(ast, {"n": 3, "p": [4, -1]})


# ---------------------------------------------------------------------------
# Parameters over a set of tuples read in every form the others accept

TS = [[1, 2], [3, 4], [5, "x"]]


def over_tuples(with_columns):
    decls = [{"type": "tuple_type", "name": "T", "fields": [{"name": "a"}, {"name": "b"}]},
             {"type": "set_of_tuples_external", "name": "TS"},
             {"type": "parameter_external_indexed", "name": "w", "dimensions": [set_dim("TS")]}]
    body = indexed("w", "t")
    if with_columns:
        decls.append({"type": "dvar_indexed", "name": "z", "var_type": "boolean", "dimensions": [set_dim("TS")]})
        body = binop("*", body, indexed("z", "t"))
    return {"declarations": decls, "constraints": [],
            "objective": {"type": "maximize", "expression": sum_([over_set("t", "TS")], body)}}


@pytest.mark.parametrize("w, best, total", [
    ([5, -7, 3], 8, 1),                                              # one value per element, in the set's order
    ({(1, 2): 5, (3, 4): -7, (5, "x"): 3}, 8, 1),
    ([[(1, 2), 5], [(3, 4), -7], [(5, "x"), 3]], 8, 1),              # key/value pairs
    ([[[3, 4], -7], [[5, "x"], 3], [[1, 2], 5]], 8, 1),
    ([(1, 2), 5, (3, 4), -7, (5, "x"), 3], 8, 1),                    # flat key/value list
    ({(1, 2): 5, (3, 4): -7}, 5, -2),                                # sparse: (5, 'x') reads 0
    ([[[3, 4], -7], [[1, 2], 5]], 5, -2),
])
def test_a_parameter_over_a_set_of_tuples_reads_like_the_others(w, best, total):
    data = {"TS": [list(t) for t in TS], "w": w}
    assert solve(over_tuples(True), data)["objective_value"] == pytest.approx(best)
    assert solve(over_tuples(False), data)["objective_value"] == pytest.approx(total)


@pytest.mark.parametrize("p, total", [([["a", 1], ["b", 2], ["c", 4]], 7), ([["a", 1], ["b", 2]], 3), (["c", 4, "a", 1], 5)])
def test_key_value_pairs_over_a_set_of_texts_are_read_by_key(p, total):
    ast = {"declarations": [{"type": "typed_set_external", "name": "S"},
                            {"type": "parameter_external_indexed", "name": "p", "dimensions": [set_dim("S")]}],
           "objective": {"type": "maximize", "expression": sum_([over_set("k", "S")], indexed("p", "k"))},
           "constraints": []}
    assert solve(ast, {"S": ["a", "b", "c"], "p": p})["objective_value"] == pytest.approx(total)
