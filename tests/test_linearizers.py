"""Big-M estimates and the method-level helpers of the boolean encodings:
`_big_m_for_comparison`, `_is_linear_comparison`, `_flatten_bool`,
`_linearize_or`, `_expand_and` and `_ensure_aux_binary`. The linearisers'
dense rows are checked by the reference checker (encoding_check)."""
import warnings

import pytest
from support.bool_trees import and_, arith, cmp, ivar, make_model, num, or_, var
from support.encoding_check import Encoding, check_encoding

from quillon.pellbrook import SemanticError


def model(**cols):
    gen = make_model(cols)
    gen._collected_lbs, gen._collected_ubs = {}, {}
    return gen


@pytest.mark.parametrize("cols, collected, comp, expected", [
    # f = x - 3 over x in [0, 10]: [-3, 7], width 10
    ({"x": ("int", 0, 10)}, {}, cmp("<=", var("x"), num(3)), 11.0),
    # declared [0, 5000] intersected with a collected upper bound 10
    ({"x": ("int", 0, 5000)}, {"ub": {"x": 10}}, cmp("<=", var("x"), num(3)), 11.0),
    ({"x": ("int", 0, 5000)}, {}, cmp("<=", var("x"), num(3)), 5001.0),
    # 2x - y == 0 with x in [0, 5], y in [0, 4]: [-4, 10], width 14
    ({"x": ("int", 0, 5), "y": ("int", 0, 4)}, {}, cmp("==", arith("-", arith("*", num(2), var("x")), var("y")), num(0)),
     15.0),
    # constants only
    ({}, {}, cmp("<=", num(3), num(5)), 3.0),
    ({}, {}, cmp("==", num(2), num(2)), 1.0),
    # a bare number on the right; a missing right side counts 0
    ({"x": ("boolean", 0, 1)}, {}, {"left": var("x"), "right": 50}, 51.0),
    ({"x": ("int", -3, 2)}, {}, {"left": var("x")}, 6.0),
])
def test_big_m_examples(cols, collected, comp, expected):
    gen = model(**cols)
    gen._collected_ubs.update(collected.get("ub", {}))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert gen._big_m_for_comparison(comp) == expected


def test_big_m_family_entries_never_stand_in_for_members():
    gen = make_model({}, indexed={"u": ("int", 2, 0, 100)})
    gen._collected_lbs, gen._collected_ubs = {"u": 0}, {"u": 1, "u_2": 7}
    assert gen._big_m_for_comparison(cmp(">=", ivar("u", 1), num(1))) == 101.0
    assert gen._big_m_for_comparison(cmp(">=", ivar("u", 2), num(1))) == 8.0


def test_big_m_open_sides_and_failures_warn():
    gen = model(t=("float", None, None), s=("float", 0, None))
    with pytest.warns(RuntimeWarning) as rec:
        m = gen._big_m_for_comparison(cmp("<=", arith("+", var("t"), var("s")), num(3)))
    text = " | ".join(str(w.message) for w in rec)
    assert "'t' has no finite lower bound" in text and "'t' has no finite upper bound" in text, text
    assert "'s' has no finite upper bound" in text and "BIG_M_DEFAULT (1000000.0)" in text, text
    # each open side lies BIG_M_DEFAULT beyond the constant's reach (3): t in
    # [-1e6 - 3, 1e6 + 3], s in [0, 1e6 + 3], so t + s - 3 over [-1e6 - 6, 2e6 + 3]
    assert m == 3000010.0 and f"M = {m}" in text
    # a side that is not numeric: the default, with a warning
    with pytest.warns(RuntimeWarning, match="estimate failed"):
        assert gen._big_m_for_comparison({"left": num(1), "right": {"type": "name", "value": "nope"}}) == 1000000.0
    # no collected bounds yet: the declared ones
    del gen._collected_lbs, gen._collected_ubs
    g2 = make_model({"x": ("int", 0, 4)})
    assert g2._big_m_for_comparison(cmp("<=", var("x"), num(1))) == 5.0


@pytest.mark.parametrize("args", [(None,), ([],), ({}, []), ({}, "env")])
def test_big_m_argument_types(args):
    with pytest.raises(TypeError):
        model()._big_m_for_comparison(*args)


@pytest.mark.parametrize("node, expected", [
    (cmp("!=", var("x"), num(1)), True), (cmp("<=", var("x"), num(1)), True),
    ({"type": "binop", "op": "<", "left": var("x"), "right": num(1), "sem_type": "boolean"}, False),
    ({"type": "binop", "op": "<=", "left": var("x"), "right": num(1)}, False),
    ({"type": "constraint", "op": "<=", "left": var("x"), "right": num(1)}, False),
])
def test_is_linear_comparison(node, expected):
    assert model()._is_linear_comparison(node) is expected


def test_is_linear_comparison_refuses_non_dicts():
    with pytest.raises(TypeError):
        model()._is_linear_comparison(None)


def test_flatten_bool():
    gen = model()
    a, b, c = var("a"), var("b"), var("c")
    assert gen._flatten_bool({"type": "and", "left": {"type": "and", "left": a, "right": b}, "right": c}, "and") == [a, b, c]
    o = {"type": "or", "left": a, "right": b}
    assert gen._flatten_bool(o, "and") == [o] and gen._flatten_bool(7, "and") == [7]
    assert gen._flatten_bool({"type": "and", "left": a}, "and") == [a, None]
    p = {"type": "parenthesized_expression", "expression": {"type": "and", "left": a, "right": b}}
    assert gen._flatten_bool({"type": "and", "left": p, "right": c}, "and") == [p, c]
    # a chain far deeper than the interpreter's recursion limit
    node = var("x0")
    for i in range(1, 100000):
        node = {"type": "and", "left": node, "right": var(f"x{i}")}
    leaves = gen._flatten_bool(node, "and")
    assert len(leaves) == 100000 and leaves[0]["value"] == "x0" and leaves[-1]["value"] == "x99999"
    with pytest.raises(TypeError):
        gen._flatten_bool(a, None)


LT = lambda l, r: {"op": "<", "left": l, "right": r}  # noqa: E731
GT = lambda l, r: {"op": ">", "left": l, "right": r}  # noqa: E731
NE = lambda l, r: {"op": "!=", "left": l, "right": r}  # noqa: E731


def _rows(gen):
    return Encoding(gen.var_names, gen.bounds, gen.integrality, gen.A_ub, gen.b_ub, gen.A_eq, gen.b_eq)


DOMS = {"x": range(-2, 3), "y": range(-2, 3), "w": [0, 0.5, 1, 1.5, 2]}
COLS = {"x": ("int", -2, 2), "y": ("int", -2, 2), "w": ("float", 0, 2)}


@pytest.mark.parametrize("comps, holds", [
    ([cmp("<=", var("x"), num(-1)), cmp(">=", var("y"), num(1))], lambda a: a["x"] <= -1 or a["y"] >= 1),
    ([cmp("==", arith("+", var("x"), var("y")), num(0))], lambda a: a["x"] + a["y"] == 0),
    ([NE(var("x"), num(0)), cmp("==", var("y"), num(2))], lambda a: a["x"] != 0 or a["y"] == 2),
    ([LT(var("x"), var("y")), GT(var("w"), num(1))], lambda a: a["x"] < a["y"] or a["w"] > 1),
    ([LT(var("w"), num(1))], lambda a: a["w"] < 1),
    ([NE(var("w"), var("x"))], lambda a: a["w"] != a["x"]),
])
def test_linearize_or_states_the_disjunction(comps, holds):
    gen = model(**COLS)
    gen._linearize_or(comps)
    names = sorted({n for c in comps for side in (c["left"], c["right"]) for n in ("x", "y", "w") if n in str(side)})
    check_encoding(_rows(gen), {n: DOMS[n] for n in names}, holds=holds)
    assert all(n.startswith("or_flag") for n in gen.var_names[3:])


def test_linearize_or_rows_and_refusals():
    gen = model(x=("int", 0, 10))
    gen._linearize_or([])
    assert gen.var_names == ["x"] and gen.A_ub == []
    gen._linearize_or([cmp("<=", var("x"), num(5))], env={})
    # x + M z <= M + 5 (M = 11), then -z <= -1
    assert gen.var_names == ["x", "or_flag"] and gen.A_ub == [[1.0, 11.0], [0.0, -1.0]] and gen.b_ub == [16.0, -1.0]
    with pytest.raises(SemanticError, match="Unsupported comparison operator in a disjunction"):
        gen._linearize_or([{"left": var("x"), "right": num(1)}])
    with pytest.raises(KeyError), pytest.warns(RuntimeWarning, match="estimate failed"):
        gen._linearize_or([{"op": "<=", "right": num(1)}])
    with pytest.raises(AttributeError):
        gen._linearize_or([3])
    for bad in [({},), ([], "e")]:
        with pytest.raises(TypeError):
            gen._linearize_or(*bad)


@pytest.mark.parametrize("comps, holds", [
    ([cmp("<=", var("x"), num(1)), cmp(">=", var("y"), var("x"))], lambda a: a["x"] <= 1 and a["y"] >= a["x"]),
    ([cmp("==", arith("-", var("x"), var("y")), num(1))], lambda a: a["x"] - a["y"] == 1),
    ([NE(var("x"), var("y")), LT(var("x"), num(2))], lambda a: a["x"] != a["y"] and a["x"] < 2),
    ([GT(var("x"), num(0)), {"op": "<=", "left": var("y"), "right": 0}], lambda a: a["x"] > 0 and a["y"] <= 0),
])
def test_expand_and_states_the_conjunction(comps, holds):
    gen = model(**COLS)
    gen._expand_and(comps, None)
    check_encoding(_rows(gen), DOMS, holds=holds)


def test_expand_and_refusals():
    gen = model(x=("int", 0, 3))
    with pytest.raises(SemanticError, match="Unsupported comparison operator in a conjunction"):
        gen._expand_and([{"op": "=>", "left": var("x"), "right": num(1)}])
    with pytest.raises(KeyError):
        gen._expand_and([{"left": var("x"), "right": num(1)}])
    # a strict row over a continuous column may have no attained optimum
    gen = model(**COLS)
    with pytest.raises(SemanticError, match=r"cannot be encoded exactly \(w - 1.5 < 0\)"):
        gen._expand_and([LT(var("w"), num(1.5))])


def test_ensure_aux_binary_names():
    gen = model(or_flag=("boolean", 0, 1), or_flag_1=("boolean", 0, 1))
    assert gen._ensure_aux_binary("or_flag") == "or_flag_2"
    assert [gen._ensure_aux_binary("cmp_aux") for _ in range(3)] == ["cmp_aux", "cmp_aux_1", "cmp_aux_2"]
    # the probe resumes, and still finds the first free name when a column took the next one
    gen.var_indices["cmp_aux_3"] = len(gen.var_names)
    gen.var_names.append("cmp_aux_3")
    assert gen._ensure_aux_binary("cmp_aux") == "cmp_aux_4"
    assert gen.var_names[-1] == "cmp_aux_4" and gen.bounds[-1] == [0, 1] and gen.integrality[-1] == 1
    # a generator whose columns were replaced probes from the start again
    gen.var_indices = {"cmp_aux": 0}
    assert gen._ensure_aux_binary("cmp_aux") == "cmp_aux_1"
    with pytest.raises(TypeError):
        gen._ensure_aux_binary(3)
