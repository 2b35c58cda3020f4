"""The direct evaluation of sum terms gives exactly what the evaluator gives.

Each model is generated twice, with the direct path off and on; the scripts
(or the errors) must be identical. Where the direct path applies, the test
also checks that it answered terms, so that a path that silently never runs
cannot pass."""

import pytest

from quillon import tamsworth
from quillon.tamsworth import SciPyCSCCodeGenerator
from support.model_builders import (binop, indexed, iterator, name, num, over_range, over_set, paren,
                                    range_index, set_dim, sum_)
from support.random_models import mutated
from support.running import direct_terms as direct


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
    # refused by the data phase before either path reads it: the same error, the direct path not reached
    "value too large for a float": (one_d(PX, {"p": [1, 10 ** 400, 2]}), False),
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


# -- filters of sums and single names read directly ----------------------------------------------

def outcome_counts(ast, data, mode):
    """(script or error text, terms answered, filters decided) with the direct path in `mode`."""
    import copy

    with direct(mode):
        terms, filters = tamsworth._direct_terms_answered(), tamsworth._direct_filters_answered()
        try:
            result = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data)).generate_code()
        except Exception as e:
            result = f"{type(e).__name__}: {e}"
        return (result, tamsworth._direct_terms_answered() - terms,
                tamsworth._direct_filters_answered() - filters)


def text(v):
    return {"type": "string_literal", "value": v}


def filtered(cond, data, where=("objective", "row")):
    """sum(s in 1..4: cond) x[s] in the objective and/or in a row `... >= 1`, with a and b over 1..4."""
    S = range_index(1, 4)
    decls = [param("a", S), param("b", S), dvar("x", S)]
    objective = sum_([over_range("s", 1, 4)], indexed("x", "s"), cond) if "objective" in where else num(0)
    rows = [{"type": "constraint", "op": ">=", "left": sum_([over_range("s", 1, 4)], indexed("x", "s"), cond),
             "right": num(1)}] if "row" in where else []
    return model(decls, objective, rows), data


def filtered_texts(cond, where):
    """sum(p in P: cond) y[p] over P = {"a", "b", "c"}."""
    decls = [SETS[0], dvar("y", set_dim("P"))]
    body = sum_([over_set("p", "P")], indexed("y", "p"), cond)
    rows = [{"type": "constraint", "op": ">=", "left": body, "right": num(1)}] if where == "row" else []
    return model(decls, body if where == "objective" else num(0), rows), {"P": ["a", "b", "c"]}


A01 = {"a": [1, 0, 1, 1], "b": [0.5, 2.0, float("nan"), -0.0]}
EQ1 = binop("==", indexed("a", "s"), num(1))

FILTERS = {
    # case: ((ast, data), whether the direct path decides the filter)
    "a[s] == 1": (filtered(EQ1, A01), True),
    "1 == a[s], float data": (filtered(binop("==", num(1), indexed("a", "s")), {"a": [1.0, 0.5, 1.0, 2.0]}), True),
    "a[s] != 0": (filtered(binop("!=", indexed("a", "s"), num(0)), A01), True),
    "b[s] < 1, with NaN and -0.0": (filtered(binop("<", indexed("b", "s"), num(1)), A01), True),
    "b[s] >= 0.5": (filtered(binop(">=", indexed("b", "s"), num(0.5)), A01), True),
    "b[s] > a[s]": (filtered(binop(">", indexed("b", "s"), indexed("a", "s")), A01), True),
    "b[s] <= -0.0": (filtered(binop("<=", indexed("b", "s"), num(-0.0)), A01), True),
    "b[s] != b[s] (NaN only)": (filtered(binop("!=", indexed("b", "s"), indexed("b", "s")), A01), True),
    "iterator s != 2": (filtered(binop("!=", name("s"), num(2)), A01), True),
    "iterator in parentheses": (filtered(binop("<=", paren(name("s")), num(2.5)), A01), True),
    "and / or / not": (filtered({"type": "or", "left": {"type": "and", "left": EQ1,
                                                         "right": binop(">", name("s"), num(1))},
                                 "right": {"type": "not", "value": binop("<", indexed("b", "s"), num(1))}},
                                A01), True),
    "a bare parameter as the condition": (filtered(indexed("a", "s"), A01), True),
    "dict data, sparse, in a row": (filtered(EQ1, {"a": {1: 1, 3: 1}, "b": A01["b"]}, ("row",)), True),
    "dict data, sparse, in the objective": (filtered(EQ1, {"a": {1: 1, 3: 1}, "b": A01["b"]}, ("objective",)), True),
    "ints beyond 2^53": (filtered(binop("==", indexed("a", "s"), num(2 ** 53 + 1)),
                                  {"a": [2 ** 53, 2 ** 53 + 1, 2 ** 53 + 2, 0]}), False),
    "bool data": (filtered(EQ1, {"a": [True, False, True, 1]}), True),
    "text data": (filtered(EQ1, {"a": ["1", 1, "x", 1]}), True),
    "no data": (filtered(EQ1, {}), False),
    "a text iterator == a text, in a row": (filtered_texts(binop("==", name("p"), text("b")), "row"), True),
    "a text iterator == a text, in the objective": (filtered_texts(binop("==", name("p"), text("b")), "objective"),
                                                     False),
    "a text iterator != a text": (filtered_texts(binop("!=", name("p"), text("b")), "objective"), True),
    "a text iterator < a text": (filtered_texts(binop("<", name("p"), text("b")), "row"), False),
    "two truth values compared with !=": (filtered(binop("!=", EQ1, binop("==", indexed("b", "s"), num(2)),
                                                         sem_type="boolean"), A01), False),
}


@pytest.mark.parametrize("case", sorted(FILTERS))
def test_direct_filters_match_the_evaluator(case):
    (ast, data), expect_direct = FILTERS[case]
    slow, _, slow_filters = outcome_counts(ast, data, "off")
    fast, _, filters = outcome_counts(ast, data, "on")
    assert fast == slow
    assert slow_filters == 0
    assert (filters > 0) == expect_direct


def grid_filtered(its, cond, data, where):
    """sum(its: cond) x[i][j] over i in 1..3, j in 1..4 (h in 1..2 where named), in the objective or in
    the rows of forall(k in 1..3) ... >= 1; p is declared over 1..3 x 1..4."""
    decls = [param("p", range_index(1, 3), range_index(1, 4)), dvar("x", range_index(1, 3), range_index(1, 4))]
    bounds = {"i": (1, 3), "j": (1, 4), "h": (1, 2)}
    body = sum_([over_range(v, *bounds[v]) for v in its], indexed("x", "i", "j"), cond)
    if where == "objective":
        return model(decls, body), data
    row = {"type": "constraint", "op": ">=", "left": body, "right": num(1)}
    return model(decls, num(0), [{"type": "forall_constraint", "iterators": [over_range("k", 1, 3)],
                                  "constraint": row}]), data


P01 = {"p": [[1, 0, 1, 1], [0, 0, 1, 0], [1, 1, 0, 1]]}
P_ODD = {"p": [[1, float("nan"), 1.0, 2.5], [0, -0.0, 1, 2], [True, 1, 0, 1]]}
P_SPARSE = {"p": {1: {1: 1, 4: 1}, 3: {2: 1}}}
PIJ, PKJ = (binop("==", indexed("p", a, b), num(1)) for a, b in (("i", "j"), ("k", "j")))

# case: ((ast, data), whether the direct path decides the filter); the filter reads the row of p
# at an earlier iterator or at the forall's index, across the last iterator
GRID_FILTERS = {
    f"{what}, {where}": (grid_filtered(its, cond, data, where), direct)
    for what, its, cond, data, direct in [
        ("p[i][j] == 1 over i, j", "ij", PIJ, P01, True),
        ("p[i][j] == 1 over i, h, j", "ihj", PIJ, P01, True),
        ("p[i][j] >= 1 over i, j, NaN, -0.0, a bool", "ij",
         binop(">=", indexed("p", "i", "j"), num(1)), P_ODD, True),
        ("p[i][j] == 1 over i, j, sparse", "ij", PIJ, P_SPARSE, True),
        ("p[i][j] == 1 over j, i (the row not across the last)", "ji", PIJ, P01, True),
    ] for where in ("objective", "row")
}
GRID_FILTERS["p[k][j] == 1 over i, j, row"] = (grid_filtered("ij", PKJ, P01, "row"), True)


@pytest.mark.parametrize("case", sorted(GRID_FILTERS))
def test_filters_read_a_row_at_a_time_under_earlier_iterators_match_the_evaluator(case):
    (ast, data), expect_direct = GRID_FILTERS[case]
    slow, _, slow_filters = outcome_counts(ast, data, "off")
    fast, _, filters = outcome_counts(ast, data, "on")
    checked, _, _ = outcome_counts(ast, data, "check")
    assert fast == slow == checked
    assert "x_" in slow  # a script, not an error
    assert slow_filters == 0
    assert (filters > 0) == expect_direct


def test_filtered_covering_rows_reach_the_true_optimum():
    """minimize sum(s) cost[s] x[s] st forall(e) sum(s in S: a[e][s] == 1) x[s] >= 1, x binary: the
    optimum is the cheapest cover, found by enumerating every subset."""
    import itertools

    from support.running import run_script

    m, q = 6, 5
    a = [[1 if (3 * e + 2 * s) % 5 < 2 else 0 for s in range(q)] for e in range(m)]
    cost = [3.0, 1.0, 4.0, 1.5, 2.5]
    E, S = range_index(1, m), range_index(1, q)
    decls = [param("a", E, S), param("cost", S), dvar("x", S, vt="boolean")]
    row = {"type": "constraint", "op": ">=",
           "left": sum_([over_range("s", 1, q)], indexed("x", "s"), binop("==", indexed("a", "e", "s"), num(1))),
           "right": num(1)}
    cons = [{"type": "forall_constraint", "iterators": [over_range("e", 1, m)], "constraint": row}]
    ast = model(decls, sum_([over_range("s", 1, q)], binop("*", indexed("cost", "s"), indexed("x", "s"))), cons)
    data = {"a": a, "cost": cost}
    slow, _, _ = outcome_counts(ast, data, "off")
    script, _, filters = outcome_counts(ast, data, "on")
    assert script == slow and filters >= m * q
    best = min(sum(cost[s] for s in pick) for k in range(q + 1) for pick in itertools.combinations(range(q), k)
               if all(any(a[e][s] == 1 for s in pick) for e in range(m)))
    res = run_script(script)
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(best)


def test_a_replaced_method_turns_the_direct_filters_off():
    (ast, data), _ = FILTERS["a[s] == 1"]

    class Sub(SciPyCSCCodeGenerator):
        def _resolve_parameter(self, name, indices, env, default_zero_if_missing=False):
            r = super()._resolve_parameter(name, indices, env, default_zero_if_missing)
            return (r[0], 1.0, r[2]) if name == "a" else r

    start = tamsworth._direct_filters_answered()
    script = Sub(ast, data).generate_code()
    assert tamsworth._direct_filters_answered() == start
    # every a[s] reads 1 now: all four columns in the objective
    assert "c = [1.0, 1.0, 1.0, 1.0]" in script


def implication_rows(cons_right, data, ant=None):
    """forall(i in 1..4) <ant, b[i] == 1 by default> => x[i] <= <cons_right>, x in [0, 10]."""
    I = range_index(1, 4)
    its = [over_range("i", 1, 4)]
    decls = [param("c", I), dvar("b", I, vt="boolean"), dvar("x", I, vt="float")]
    cmp = lambda op, l, r: {"type": "constraint", "op": op, "left": l, "right": r}
    bounds = {"type": "forall_constraint", "iterators": its,
              "constraints": [cmp(">=", indexed("x", "i"), num(0)), cmp("<=", indexed("x", "i"), num(10))]}
    imp = {"type": "forall_constraint", "iterators": its,
           "constraint": {"type": "implication_constraint",
                          "antecedent": ant or cmp("==", indexed("b", "i"), num(1)),
                          "consequent": cmp("<=", indexed("x", "i"), cons_right)}}
    obj = sum_(its, binop("-", binop("*", num(2), indexed("x", "i")), binop("*", num(3), indexed("b", "i"))))
    return model(decls, obj, [bounds, imp], sense="maximize"), data


IMPLICATIONS = {
    "data on the right": implication_rows(indexed("c", "i"), {"c": [1.0, 2.5, 0.0, 7.0]}),
    "int data": implication_rows(indexed("c", "i"), {"c": [1, 2, 3, 4]}),
    "sparse data": implication_rows(indexed("c", "i"), {"c": {1: 1.0, 4: 2.0}}),
    "non-finite data": implication_rows(indexed("c", "i"), {"c": [1.0, float("inf"), 2.0, 3.0]}),
    "no data": implication_rows(indexed("c", "i"), {}),
    "a column on the right": implication_rows(indexed("x", "i"), {"c": [1.0, 2.0, 3.0, 4.0]},
                                              ant={"type": "constraint", "op": ">=", "left": indexed("x", "i"),
                                                   "right": indexed("c", "i")}),
}


@pytest.mark.parametrize("case", sorted(IMPLICATIONS))
def test_names_read_directly_match_the_evaluator(case):
    ast, data = IMPLICATIONS[case]
    slow, _, _ = outcome_counts(ast, data, "off")
    fast, answered, _ = outcome_counts(ast, data, "on")
    assert fast == slow
    assert answered > 0


def test_implication_rows_with_data_reach_the_true_optimum():
    """maximize sum(i) 2 x[i] + 3 b[i] st b[i] == 1 => x[i] <= c[i], x in [0, 10]: each i takes the
    better of b = 0, x = 10 (20) and b = 1, x = c[i] (2 c[i] + 3)."""
    from support.running import run_script

    c = [1.0, 2.5, 9.0, 7.0]
    ast, data = IMPLICATIONS["data on the right"]
    ast = {**ast, "objective": {"type": "maximize", "expression": sum_(
        [over_range("i", 1, 4)], binop("+", binop("*", num(2), indexed("x", "i")),
                                       binop("*", num(3), indexed("b", "i"))))}}
    script, answered, _ = outcome_counts(ast, {"c": c}, "on")
    assert answered > 0
    best = sum(max(20.0, 2 * ci + 3) for ci in c)
    res = run_script(script)
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(best)


def grid_rows(P, Q, scalar=None):
    """forall(q in Q) sum(p in P) y[p][q] >= d[q] and forall(p in P) sum(q in Q) y[p][q] <= 10 over the
    sets P and Q, cost w; `scalar` adds a scalar column of that name to the objective."""
    decls = SETS + [param("w", set_dim("P"), set_dim("Q")), param("d", set_dim("Q")),
                    dvar("y", set_dim("P"), set_dim("Q"))]
    if scalar:
        decls.append({"type": "dvar", "name": scalar, "var_type": "float+"})
    cover = {"type": "forall_constraint", "iterators": [over_set("q", "Q")],
             "constraint": {"type": "constraint", "op": ">=", "right": indexed("d", "q"),
                            "left": sum_([over_set("p", "P")], indexed("y", "p", "q"))}}
    cap = {"type": "forall_constraint", "iterators": [over_set("p", "P")],
           "constraint": {"type": "constraint", "op": "<=", "right": num(10),
                          "left": sum_([over_set("q", "Q")], indexed("y", "p", "q"))}}
    objective = sum_([over_set("p", "P"), over_set("q", "Q")], binop("*", indexed("w", "p", "q"), indexed("y", "p", "q")))
    if scalar:
        objective = binop("+", objective, name(scalar))
    w = [[1.0 + (i * 3 + j) % 5 for j in range(len(Q))] for i in range(len(P))]
    data = {"P": list(P), "Q": list(Q), "w": w, "d": [2.0 + j for j in range(len(Q))]}
    return model(decls, objective, [cover, cap]), data


ROW_LAYOUTS = {
    # the rows find their columns through the variable's layout; where a column of the variable does
    # not have the name composed from its values, they look its name up as before (and a row with a
    # renamed column is left to the evaluator). Whether some rows are expected on the direct path:
    "int sets, not consecutive": (grid_rows((10, 30, 20), (3, 1, 2, 7)), True),
    "text sets": (grid_rows(("a", "b", "c"), ("u", "v")), True),
    "a scalar column with an indexed column's name": (grid_rows(("a", "b"), ("u", "v"), scalar="y_a_u"), True),
    "two indexed columns of one flattened name": (grid_rows(("a_b", "a"), ("c", "b_c")), False),
    "texts that read as ints beside ints": (grid_rows(("1", "2"), (1, 2)), True),
}


@pytest.mark.parametrize("case", sorted(ROW_LAYOUTS))
def test_rows_through_the_variable_layout_match_the_evaluator(case):
    (ast, data), direct_rows = ROW_LAYOUTS[case]
    start = tamsworth._direct_rows_answered()
    script = assert_same(ast, data, direct_rows)
    assert (tamsworth._direct_rows_answered() > start) == direct_rows
    assert "A_ub" in script
