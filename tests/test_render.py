"""Expression text renderers."""
import pytest

from support.model_builders import name, nri as ref, num
from quillon.tamsworth import SciPyCSCCodeGenerator


class DictSub(dict):
    pass


@pytest.fixture
def g():
    return SciPyCSCCodeGenerator({})


I = ref("i")
X = {"type": "indexed_name", "name": "x", "dimensions": [I, {"type": "number_literal_index", "value": 2}]}
COND = {"type": "conditional", "condition": name("c"), "then": num(1), "else": num(0)}
ARC_DST = {"type": "field_access", "base": {"type": "name", "value": "a", "sem_type": "Arc"}, "field": "dst"}
ARC_COST = dict(ARC_DST, field="cost")
NO_SEM = {"type": "field_access", "base": name("a"), "field": "dst"}


# (node, _emit_python_expr text with env {'i': 'k'}, _traverse_expression text)
CASES = [
    (num(3), "3", "3"),
    (num(2.5), "2.5", "2.5"),
    (num(1e-06), "1e-06", "1e-06"),
    (name("y"), "y", "y"),
    ({"type": "binop", "op": "+", "left": num(1), "right": name("y")}, "(1 + y)", "(1 + y)"),
    ({"type": "uminus", "value": name("y")}, "-(y)", "-(y)"),
    ({"type": "parenthesized_expression", "expression": name("y")}, "(y)", "(y)"),
    (COND, "(1 if (c) else 0)", "(1 if (c) else 0)"),
    (X, "x[k, 2]", "x[i, 2]"),
    ({"type": "minl", "args": [num(1), name("y")]}, "min(1, y)", "min(1, y)"),
    ({"type": "maxl", "args": [num(1)]}, "max(1)", "max(1)"),
    ({"type": "minl"}, "min()", "min()"),
    ({"type": "string_literal", "value": "abc"}, "'abc'", "'abc'"),
    ({"type": "boolean_literal", "value": True}, "True", ""),
    ({"type": "boolean_literal"}, "False", ""),
    ({"type": "tuple_literal", "elements": [num(1)]}, "{'type': 'tuple_literal', 'elements': [{'type': 'number', "
     "'value': 1}]}", "(1)"),
    ({"type": "tuple_literal", "elements": [num(1), {"type": "tuple_literal", "elements": [name("a"), num(2)]}]},
     None, "(1, (a, 2))"),
    ({"type": "sum", "iterators": []}, "{'type': 'sum', 'iterators': []}", ""),
    ({"value": 1}, "{'value': 1}", ""),
    ({"type": 7}, "{'type': 7}", ""),
    (ref("j"), "j", "j"),
    (NO_SEM, "a['dst']", "a['dst']"),
    (ARC_DST, "a['dst']", "a['dst']"),
]


@pytest.mark.parametrize("node, python, symbolic", CASES)
def test_render_table(g, node, python, symbolic):
    if python is not None:
        assert g._emit_python_expr(node, {"i": "k"}) == python
    assert g._traverse_expression(node) == symbolic
    assert g._emit_symbolic_expr(node) == symbolic


def test_environment_substitution(g):
    assert g._emit_python_expr(X, {"i": "i"}) == "x[i, 2]"
    assert g._emit_python_expr(X, {"i": "k"}) == "x[k, 2]"
    assert g._emit_python_expr(X, {}) == "x[i, 2]"
    assert g._emit_python_expr(X) == "x[i, 2]"
    with pytest.raises(TypeError):
        g._emit_python_expr(I, {"i": 3})
    with pytest.raises(TypeError):
        g._emit_python_expr(name(5))
    assert g._emit_python_expr(name(None)) is None
    assert g._emit_python_expr(I, {"i": None}) is None
    # None inside a larger text prints as None
    assert g._emit_python_expr({"type": "uminus", "value": name(None)}) == "-(None)"


def test_field_positions_from_tuple_types(g):
    g.tuple_types = {"Arc": [{"name": "src"}, {"name": "dst"}]}
    assert g._emit_python_expr(ARC_DST) == "a[1]" == g._traverse_expression(ARC_DST)
    assert g._emit_python_expr(ARC_COST) == "a['cost']" == g._traverse_expression(ARC_COST)
    assert g._emit_python_expr(NO_SEM) == "a['dst']" == g._traverse_expression(NO_SEM)
    other = dict(ARC_DST, base={"type": "name", "value": "a", "sem_type": "Other"})
    assert g._emit_python_expr(other) == "a['dst']"


def test_index_nodes_in_traverse(g):
    assert g._traverse_expression({"type": "name_reference_index", "value": 4, "name": "i"}) == "4"
    assert g._traverse_expression({"type": "number_literal_index", "name": "i"}) == "i"
    assert g._traverse_expression({"type": "number_literal_index"}) == "{'type': 'number_literal_index'}"


def test_missing_keys(g):
    no_op = {"type": "binop", "left": num(1), "right": num(2)}
    assert g._traverse_expression(no_op) == "(1 None 2)"
    with pytest.raises(KeyError):
        g._emit_python_expr(no_op)
    bare = {"type": "indexed_name", "name": "x"}
    assert g._traverse_expression(bare) == "x[]"
    with pytest.raises(KeyError):
        g._emit_python_expr(bare)
    assert g._traverse_expression({"type": "name"}) == ""
    assert g._traverse_expression({"type": "number"}) == "None"
    assert g._traverse_expression({"type": "uminus", "value": 5}) == "-(5)"


def test_child_order_and_first_error_wins(g):
    seen = []

    def emit(expr, env=None):
        seen.append(expr["value"])
        return str(expr["value"])
    g._emit_python_expr = emit        # children go through the instance
    node = {"type": "conditional", "condition": name("c"), "then": name("t"), "else": name("e")}
    assert SciPyCSCCodeGenerator._emit_python_expr(g, node) == "(t if (c) else e)"
    assert seen == ["c", "t", "e"]

    h = SciPyCSCCodeGenerator({})
    bad = {"type": "binop", "op": "+", "left": {"type": "tuple_literal", "elements": [5]}, "right": num(1)}
    with pytest.raises(TypeError):
        h._traverse_expression(bad)           # T* of a non-node element


@pytest.mark.parametrize("call", [
    lambda g: g._emit_python_expr(DictSub(type="number", value=1)),
    lambda g: g._emit_python_expr(num(1), []),
    lambda g: g._emit_python_expr(num(1), DictSub()),
    lambda g: g._traverse_expression("x"),
    lambda g: g._emit_symbolic_expr(None),
    lambda g: g._emit_python_expr({"type": "uminus", "value": 5}),
    lambda g: g._emit_python_expr({"type": "uminus", "value": DictSub(type="number", value=1)}),
    lambda g: g._traverse_expression({"type": "uminus", "value": DictSub(type="number", value=1)}),
])
def test_type_checks(g, call):
    with pytest.raises(TypeError):
        call(g)


def test_deep_nesting_raises_recursion_error(g):
    node = num(1)
    for _ in range(100000):
        node = {"type": "uminus", "value": node}
    with pytest.raises(RecursionError):
        g._emit_python_expr(node)
    with pytest.raises(RecursionError):
        g._traverse_expression(node)


def test_texts_keep_every_character(g):
    odd = "x\ud800\n"
    assert g._traverse_expression(name(odd)) == odd
    assert g._emit_python_expr({"type": "uminus", "value": name(odd)}) == "-(" + odd + ")"
