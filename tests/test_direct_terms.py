"""The direct evaluation of sum terms gives exactly what the evaluator gives.

Each model is generated twice, with the direct path off and on; the scripts
(or the errors) must be identical. Where the direct path applies, the test
also checks that it answered terms, so that a path that silently never runs
cannot pass."""
import contextlib

import pytest

from quillon import tamsworth
from quillon.tamsworth import SciPyCSCCodeGenerator
from support.model_builders import (binop, indexed, iterator, name, num, over_range, over_set, paren,
                                    range_index, set_dim, sum_)
from support.random_models import mutated


@contextlib.contextmanager
def direct(mode):
    before = tamsworth._direct_terms(mode)
    try:
        yield
    finally:
        tamsworth._direct_terms(before)


def outcome(ast, data, mode):
    """(script or error text, terms the direct path answered)."""
    import copy

    with direct(mode):
        start = tamsworth._direct_terms_answered()
        try:
            result = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data)).generate_code()
        except Exception as e:  # the error itself is what is compared
            result = f"{type(e).__name__}: {e}"
        return result, tamsworth._direct_terms_answered() - start


def assert_same(ast, data, direct_expected):
    slow, _ = outcome(ast, data, "off")
    fast, answered = outcome(ast, data, "on")
    assert fast == slow
    if direct_expected:
        assert answered > 0
    return slow


def model(decls, objective, constraints=(), sense="minimize"):
    return {"declarations": decls, "objective": {"type": sense, "expression": objective},
            "constraints": list(constraints)}


def dvar(n, *dims, vt="float+"):
    return {"type": "dvar_indexed", "name": n, "var_type": vt, "dimensions": list(dims)}


def param(n, *dims):
    return {"type": "parameter_external_indexed", "name": n, "dimensions": list(dims)}


def one_d(body, data, lo=1, hi=3, declared=None):
    """sum(i in lo..hi) body, with p declared over `declared` (lo..hi by default) and x over lo..hi."""
    decls = [param("p", range_index(*(declared or (lo, hi)))), dvar("x", range_index(lo, hi))]
    return model(decls, sum_([over_range("i", lo, hi)], body)), data


PX = binop("*", indexed("p", "i"), indexed("x", "i"))
SETS = [{"type": "set_declaration", "name": "P", "value": []}, {"type": "set_declaration", "name": "Q", "value": []}]


def two_sets(pdata, P=("a", "b"), Q=("u", "v", "w"), body=None):
    decls = SETS + [param("w", set_dim("P"), set_dim("Q")), dvar("y", set_dim("P"), set_dim("Q"))]
    body = body or binop("*", indexed("w", "p", "q"), indexed("y", "p", "q"))
    ast = model(decls, sum_([over_set("p", "P"), over_set("q", "Q")], body))
    return ast, {"P": list(P), "Q": list(Q), "w": pdata}


ARC_TYPE = {"type": "tuple_type", "name": "Arc", "fields": [{"name": "o"}, {"name": "d"}, {"name": "cost"}]}


def field(it, f, sem="Arc"):
    return {"type": "field_access", "base": {"type": "name", "value": it, "sem_type": sem}, "field": f}


def tuples(arcs, body=None, sem="Arc", over="Arcs", cond=None, more=None):
    """sum(a in <over>: cond) a.cost * use[a], use declared over Arcs; `more` gives a second tuple set Other."""
    decls = [ARC_TYPE, {"type": "set_of_tuples_external", "name": "Arcs", "tuple_type": "Arc"}]
    data = {"Arcs": arcs}
    if more is not None:
        decls.append({"type": "set_of_tuples_external", "name": "Other", "tuple_type": "Arc"})
        data["Other"] = more
    decls.append(dvar("use", set_dim("Arcs")))
    body = body or binop("*", field("a", "cost", sem), indexed("use", "a"))
    return model(decls, sum_([over_set("a", over)], body, cond)), data


ARCS = [[k, (k * 7) % 11, float(k % 5) - 1.5] for k in range(60)]


CASES = {
    # (ast, data), whether the direct path answers terms
    "list over 1..n": (one_d(PX, {"p": [3.0, -1.0, 2.5]}), True),
    "variable first": (one_d(binop("*", indexed("x", "i"), indexed("p", "i")), {"p": [3.0, -1.0, 2.5]}), True),
    "constant factors": (one_d(binop("*", binop("*", num(2), indexed("p", "i")), binop("*", num(3), indexed("x", "i"))),
                               {"p": [1.5, -2.0, 0.1]}), True),
    "parentheses and an int literal": (one_d(paren(binop("*", paren(indexed("p", "i")), num(7))), {"p": [1, 2, 3]}), True),
    "negative zero and ints": (one_d(PX, {"p": [-0.0, 0, -4]}), True),
    "range from 0": (one_d(PX, {"p": [1.0, 2.0, 3.0, 4.0]}, lo=0, hi=3), True),
    "range from 5": (one_d(PX, {"p": [1.0, 2.0]}, lo=5, hi=6), True),
    "dict data, sparse": (one_d(PX, {"p": {1: 2.0, 3: 4.0}}), True),
    "dict data, text keys": (one_d(PX, {"p": {"1": 2.0, "2": 3.0, "3": 4.0}}), True),
    "index outside the declared range": (one_d(PX, {"p": [1.0, 2.0]}, declared=(1, 2)), True),
    "dict index outside the declared range": (one_d(PX, {"p": {1: 1.0, 2: 2.0}}, declared=(1, 2)), True),
    "key/value list": (one_d(PX, {"p": [1, 5.0, 3, 6.0]}), False),
    "bool and text values": (one_d(PX, {"p": [True, "2", 3.0]}), True),
    "value too large for a float": (one_d(PX, {"p": [1, 10 ** 400, 2]}), True),
    "no data": (one_d(PX, {}), False),
    "nonlinear": (one_d(binop("*", indexed("x", "i"), indexed("x", "i")), {"p": [1, 2, 3]}), False),
    "rows over text sets": (two_sets([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), True),
    "dict of dicts over text sets": (two_sets({"a": {"u": 1.0, "v": 2.0, "w": 3.0}, "b": {"u": 4.0, "w": 6.0}}), True),
    "tuple keys": (two_sets({("a", "u"): 1.0, ("b", "w"): 2.0}), True),
    "one element each": (two_sets([[1.5]], P=("a",), Q=("u",)), True),
    "missing row": (two_sets({"a": {"u": 1.0}}), True),
    "numeric-looking texts": (two_sets([[1.0, 2.0], [3.0, 4.0]], P=("1", "2"), Q=("02", "+2")), True),
    "int set elements": (two_sets([[1.0, 2.0], [3.0, 4.0]], P=(10, 20), Q=(1, 2)), True),
    "tuple fields": (tuples([[1, 2, 3.5], [2, 3, 1.0], [3, 1, -2.0]]), True),
    "tuple field that is text": (tuples([[1, 2, "c"], [2, 3, 1.0]]), False),
    "tuple field of an unknown type": (tuples([[1, 2, 3.5]], sem="Other"), False),
    "tuple elements as texts": (tuples([["a", "b", 2.0], ["b", "c", 3]]), True),
    # every item of a set of tuples, one in three, one in forty (further apart than the direct
    # path looks ahead), the items in another order and equal items of another set
    "many tuples": (tuples(ARCS), True),
    "tuples, a filtered sum": (tuples(ARCS, cond=binop("==", field("a", "d"), num(3))), True),
    "tuples, a sparse filtered sum": (tuples(ARCS, cond=binop("==", field("a", "o"), num(45))), True),
    "tuples, another order": (tuples(ARCS, over="Other", more=ARCS[::-1]), True),
    "tuples, equal items of another set": (tuples(ARCS, over="Other", more=[list(a) for a in ARCS[::3]]), True),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_direct_terms_match_the_evaluator(case):
    (ast, data), expect_direct = CASES[case]
    assert_same(ast, data, expect_direct)


def test_constraint_rows_match_the_evaluator():
    S = range_index(1, 3)
    decls = [param("a", S, S), param("s", S), dvar("x", S, S, vt="int+")]
    row = {"type": "constraint", "op": "<=",
           "left": sum_([over_range("j", 1, 3)], binop("*", indexed("a", "i", "j"), indexed("x", "i", "j"))),
           "right": indexed("s", "i")}
    cons = [{"type": "forall_constraint", "iterators": [over_range("i", 1, 3)], "constraint": row},
            {"type": "constraint", "op": ">=",
             "left": sum_([over_range("i", 1, 3), over_range("j", 1, 3)], indexed("x", "i", "j")), "right": num(2)}]
    ast = model(decls, sum_([over_range("i", 1, 3)], indexed("x", "i", "i")), cons, sense="maximize")
    data = {"a": [[1, 2, 0], [0, 1.5, 3], {1: 1}], "s": [4, 5, 6]}
    script = assert_same(ast, data, True)
    assert "A_ub" in script


def test_rows_over_a_set_of_tuples_reach_the_true_optimum():
    """forall(n in 0..10) sum(a in Arcs: a.o == n) use[a] >= 1, use in [0, 1]: the optimum takes each
    node's cheapest outgoing arc (a node without one makes the model infeasible)."""
    from support.running import run_script

    arcs = [[k % 11, (k * 5) % 7, float((k * 13) % 17) - 4.0] for k in range(80)]
    decls = [ARC_TYPE, {"type": "set_of_tuples_external", "name": "Arcs", "tuple_type": "Arc"},
             {**dvar("use", set_dim("Arcs")), "var_type": "float"}]
    bound = {"type": "forall_constraint", "iterators": [over_set("a", "Arcs")],
             "constraint": {"type": "constraint", "op": "<=", "left": indexed("use", "a"), "right": num(1)}}
    row = {"type": "constraint", "op": ">=", "left": sum_([over_set("a", "Arcs")], indexed("use", "a"),
                                                          binop("==", field("a", "o"), name("n"))),
           "right": num(1)}
    nonneg = {"type": "forall_constraint", "iterators": [over_set("a", "Arcs")],
              "constraint": {"type": "constraint", "op": ">=", "left": indexed("use", "a"), "right": num(0)}}
    cons = [bound, nonneg, {"type": "forall_constraint", "iterators": [over_range("n", 0, 10)], "constraint": row}]
    ast = model(decls, sum_([over_set("a", "Arcs")], binop("*", field("a", "cost"), indexed("use", "a"))), cons)
    script = assert_same(ast, {"Arcs": arcs}, True)
    # reference: negative costs are all taken at 1; a node whose arcs all cost more than 0 takes its cheapest
    best = sum(c for _, _, c in arcs if c < 0)
    for n in range(11):
        costs = [c for o, _, c in arcs if o == n]
        if min(costs) >= 0:
            best += min(costs)
    res = run_script(script)
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(best)


def test_a_replaced_method_turns_the_direct_path_off():
    (ast, data), _ = CASES["list over 1..n"]
    plain, _ = outcome(ast, data, "off")
    seen = []
    gen = SciPyCSCCodeGenerator(ast, data)
    own = gen._resolve_param_value
    gen._resolve_param_value = lambda nm, *a, **k: seen.append(nm) or own(nm, *a, **k)
    start = tamsworth._direct_terms_answered()
    assert gen.generate_code() == plain
    assert "p" in seen and tamsworth._direct_terms_answered() == start

    class Sub(SciPyCSCCodeGenerator):
        def _resolve_parameter(self, name, indices, env, default_zero_if_missing=False):
            r = super()._resolve_parameter(name, indices, env, default_zero_if_missing)
            return (r[0], 1.0, r[2]) if name == "p" else r

    start = tamsworth._direct_terms_answered()
    assert "c = [1.0, 1.0, 1.0]" in Sub(ast, data).generate_code()
    assert tamsworth._direct_terms_answered() == start


@pytest.mark.parametrize("seed", range(200))
def test_mutated_models_match_the_evaluator(seed):
    ast, data = mutated(seed)
    assert_same(ast, data, False)
