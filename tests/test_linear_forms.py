"""Constraint-side linear forms: coefficient maps with constants, sum
unrolling, the zero-if-missing substitute and sums as operands."""
import random
from collections import defaultdict

import pytest

from support.fake_phases import make_generator
from support.model_builders import binop, indexed as idx, name, num, over_range as rng, paren, sum_
from quillon.pellbrook import SemanticError

COLS = ["x", "y", "z", "x_1", "x_2", "x_3"]
DECLS = [{"type": "parameter_external_indexed", "name": "p"},
         {"type": "parameter_external", "name": "q"},
         {"type": "parameter_external", "name": "flag"}]


@pytest.fixture
def gen():
    ast = {"declarations": DECLS, "constraints": []}
    return make_generator(ast=ast, data={"p": {1: 5.0, 3: 2.0}, "flag": True}, columns=COLS)


def form(gen, expr, env=None, sign=1):
    coefs, const = gen._accumulate_sum_to_dict(expr, env if env is not None else {}, sign)
    assert type(coefs) is defaultdict and coefs.default_factory is float
    return list(coefs.items()), const


S3 = sum_([rng("i", 1, 3)], idx("x", "i"))


@pytest.mark.parametrize("expr, env, sign, items, const", [
    (binop("-", name("x"), paren(binop("-", name("y"), name("z")))), {}, 1,
     [("x", 1.0), ("y", -1.0), ("z", 1.0)], 0.0),
    (binop("-", num(5), name("x")), {}, 1, [("x", -1.0)], 5.0),
    (binop("-", name("x"), name("x")), {}, 1, [("x", 0.0)], 0.0),  # a touched key stays
    ({"type": "number"}, {}, 1, [], 0.0),
    (name("k"), {"k": 3}, -1, [], -3.0),
    (name("flag"), {}, 1, [], 1.0),
    (binop("*", num(2), name("x")), {}, -1, [("x", -2.0)], 0.0),
    (idx("p", 1), {}, 2, [], 10.0),
    # sparse data: a missing element reads as 0.0, alone and inside a product
    (idx("p", 2), {}, 1, [], 0.0),
    (binop("*", num(2), idx("p", "i")), {"i": 2}, 1, [], 0.0),
    # sums: empty domain, index constraint, parentheses, sums as operands
    (sum_([rng("i", 3, 1)], idx("x", "i")), {}, 1, [], 0.0),
    (sum_([rng("i", 1, 3)], idx("x", "i"), cond=binop("!=", name("i"), num(2))), {}, 1,
     [("x_1", 1.0), ("x_3", 1.0)], 0.0),
    (paren(S3), {}, 1, [("x_1", 1.0), ("x_2", 1.0), ("x_3", 1.0)], 0.0),
    (binop("+", S3, name("y")), {}, 1, [("x_1", 1.0), ("x_2", 1.0), ("x_3", 1.0), ("y", 1.0)], 0.0),
    (binop("+", name("y"), S3), {}, 1, [("y", 1.0), ("x_1", 1.0), ("x_2", 1.0), ("x_3", 1.0)], 0.0),
    (binop("-", S3, name("y")), {}, 1, [("x_1", 1.0), ("x_2", 1.0), ("x_3", 1.0), ("y", -1.0)], 0.0),
    (binop("-", binop("+", name("y"), num(4)), S3), {}, 2,
     [("y", 2.0), ("x_1", -2.0), ("x_2", -2.0), ("x_3", -2.0)], 8.0),
    (binop("-", S3, sum_([rng("i", 2, 2)], binop("+", idx("x", "i"), num(1)))), {}, 1,
     [("x_1", 1.0), ("x_2", 0.0), ("x_3", 1.0)], -1.0),
    # a ground comparison in a sum body counts 1.0 where it holds
    (sum_([rng("i", 1, 3)], binop(">=", idx("p", "i"), num(2))), {}, 1, [], 2.0),
    (sum_([rng("i", 1, 3)], binop("<=", idx("p", "i"), num(3))), {}, 1, [], 2.0),
])
def test_forms(gen, expr, env, sign, items, const):
    assert form(gen, expr, env, sign) == (items, const)
    # the substitute is gone again: the fake chain is the instance attribute
    assert gen._resolve_param_value == gen.fakes.resolve_param_value


@pytest.mark.parametrize("expr, env, message", [
    (name("nowhere"), {}, "'nowhere'"),
    (binop("*", num(3), name("nowhere")), {}, "'nowhere'"),
    (binop("*", num(3), name("q")), {}, "Constraint references parameter with no data provided"),
    (name("q"), {}, "Constraint references parameter with no data provided"),
    (name("k"), {"k": "text"}, "not a number: text"),
    (binop("*", num(2), sum_([rng("i", 1, 3)], idx("x", "i"))), {}, r"binop-with-sum: \*"),
    (binop("*", sum_([rng("i", 1, 3)], idx("x", "i")), num(2)), {}, r"binop-with-sum: \*"),
    # a comparison of decision variables in a sum body cannot be summed
    (sum_([rng("i", 1, 3)], binop(">=", idx("x", "i"), num(1))), {}, r"not a number"),
    (sum_([rng("i", 1, 3)], binop("<=", idx("x", "i"), num(1))), {}, r"not a number"),
    # an index constraint that cannot be evaluated is an error, not "keep"
    (sum_([rng("i", 1, 3)], idx("x", "i"), cond=binop(">", name("nowhere"), num(0))), {}, "'nowhere'"),
    (sum_([rng("i", 1, 3)], idx("x", "i"), cond=idx("x", "i")), {}, "index constraint"),
])
def test_errors_name_the_culprit(gen, expr, env, message):
    gen._allow_symbolic_bool = True
    with pytest.raises(SemanticError, match=message):
        gen._accumulate_sum_to_dict(expr, env)
    assert gen._resolve_param_value == gen.fakes.resolve_param_value


def test_substitute_is_removed_when_the_method_was_not_shadowed():
    calls = []
    g = make_generator(data={"p": [1.0]}, columns=COLS)
    fake = g.__dict__.pop("_resolve_param_value")  # the class attribute is all there is

    class Gen(type(g)):
        def _resolve_param_value(self, name, indices=None, env=None, default_zero_if_missing=False):
            calls.append((name, default_zero_if_missing))
            return fake(name, indices, env, default_zero_if_missing)

    g.__class__ = Gen
    assert form(g, binop("*", num(2), idx("p", 2))) == ([], 0.0)
    assert calls == [("p", True)]
    assert "_resolve_param_value" not in g.__dict__
    with pytest.raises(SemanticError):
        g._accumulate_sum_to_dict(name("nowhere"), {})
    assert "_resolve_param_value" not in g.__dict__


def test_sum_terms_resolve_tuple_spellings_or_raise(gen):
    gen.var_names.append("w[(1, 2)]")
    gen.var_indices["w[(1, 2)]"] = len(gen.var_names) - 1
    answers = iter([({"w[(1,2)]": 3.0}, 0.0), ({"ghost": 1.0}, 0.0)])
    gen._eval_expr = lambda expr, env=None: next(answers)
    assert form(gen, sum_([rng("i", 1, 1)], name("w"))) == ([("w[(1, 2)]", 3.0)], 0.0)
    with pytest.raises(SemanticError, match="'ghost'"):
        gen._accumulate_sum_to_dict(sum_([rng("i", 1, 1)], name("w")), {})


def test_non_sum_operand_with_unknown_column_raises(gen):
    real = gen._eval_expr
    gen._eval_expr = lambda expr, env=None: ({"ghost": 1.0}, 0.0) if expr["type"] == "name" else real(expr, env)
    with pytest.raises(SemanticError, match="'ghost'"):
        gen._accumulate_sum_to_dict(binop("+", S3, name("y")), {})


def test_accumulate_sum_expr_adds_into_callers_form(gen):
    coefs = defaultdict(float, {"x_2": 1.0})
    box = [1.5]
    assert gen._accumulate_sum_expr(sum_([rng("i", 1, 2)], binop("+", idx("x", "i"), num(1))), {},
                                    coefs, -1, box) is None
    assert list(coefs.items()) == [("x_2", 0.0), ("x_1", -1.0)] and box == [-0.5]
    # on a failure what was added stays
    gen._eval_expr = lambda expr, env=None: ({"x_1": 1.0}, 1.0) if env["i"] == 1 else ({"ghost": 1.0}, 0.0)
    box = [0.0]
    with pytest.raises(SemanticError):
        gen._accumulate_sum_expr(sum_([rng("i", 1, 2)], name("y")), {}, coefs, 1, box)
    assert coefs["x_1"] == 0.0 and box == [1.0]


def test_binop_with_sum_without_sum_operand_is_the_plain_form(gen):
    coefs, box = defaultdict(float), [0.0]
    gen._accumulate_binop_with_sum(binop("-", name("x"), num(2)), {}, coefs, 1, box)
    assert dict(coefs) == {"x": 1.0} and box == [-2.0]


def test_should_include_sum_term(gen):
    env = {"k": 1}
    env2, keep = gen._should_include_sum_term(["i"], (2,), set(), {}, None, {})
    assert env2 == {"i": 2} and keep is True
    env2, keep = gen._should_include_sum_term(["i", "t"], (2, [1, 2]), {"t"}, env, None, {})
    assert env2 == {"k": 1, "i": 2, "t": (1, 2)} and env == {"k": 1}
    env2, keep = gen._should_include_sum_term(["i"], (2,), set(), {}, binop("==", name("i"), num(3)), {})
    assert keep is False
    with pytest.raises(TypeError, match="tuple_set_names"):
        gen._should_include_sum_term(["i"], (2,), [], {}, None, {})
    with pytest.raises(TypeError, match="idx_tuple"):
        gen._should_include_sum_term(["i"], [2], set(), {}, None, {})


# -- one pass over long chains, same result as the term-by-term recursion -----------

def reference(expr, sign=1):
    """The term-by-term recursion for names, numbers, +/- and parentheses."""
    d, c = defaultdict(float), [0.0]
    t = expr["type"]
    if t == "name":
        d[expr["value"]] += sign * 1.0
    elif t == "number":
        c[0] += sign * float(expr.get("value", 0.0))
    elif t == "binop":
        ld, lc = reference(expr["left"], 1)
        rd, rc = reference(expr["right"], 1)
        for k, v in ld.items():
            d[k] += sign * v
        f = 1.0 if expr["op"] == "+" else -1.0
        for k, v in rd.items():
            d[k] += sign * f * v
        c[0] += sign * (lc + f * rc)
    elif t == "parenthesized_expression":
        inner, ic = reference(expr["expression"], 1)
        for k, v in inner.items():
            d[k] += sign * v
        c[0] += sign * ic
    return d, c[0]


def random_tree(rnd, depth):
    if depth == 0 or rnd.random() < 0.25:
        if rnd.random() < 0.5:
            return num(rnd.choice([0.1, 1e16, -3.3, 7, 1e-9]))
        return name(rnd.choice(["x", "y", "z"]))
    node = binop(rnd.choice("+-"), random_tree(rnd, depth - 1), random_tree(rnd, depth - 1))
    return paren(node) if rnd.random() < 0.3 else node


@pytest.mark.parametrize("seed", range(30))
def test_same_summation_and_insertion_order_as_the_recursion(gen, seed):
    rnd = random.Random(seed)
    expr = random_tree(rnd, 6)
    sign = rnd.choice([1, -1, 0.3, 3])
    coefs, const = gen._accumulate_sum_to_dict(expr, {}, sign)
    ref_coefs, ref_const = reference(expr, sign)
    assert list(coefs.items()) == list(ref_coefs.items())
    assert repr(const) == repr(ref_const)


def test_left_deep_chain_of_3000_terms(gen):
    expr = name("x")
    for k in range(3000):
        expr = binop("+" if k % 3 else "-", expr, name("y") if k % 2 else num(1))
    coefs, const = gen._accumulate_sum_to_dict(expr, {})
    ref = {"x": 1.0, "y": 0.0}
    c = 0.0
    for k in range(3000):
        f = 1.0 if k % 3 else -1.0
        if k % 2:
            ref["y"] += f
        else:
            c += f
    assert dict(coefs) == ref and const == c


def test_lookups_during_a_form_go_through_the_substitute(gen):
    seen = []
    real = gen._eval_expr

    def spy(expr, env=None):
        seen.append(gen._resolve_param_value.__qualname__)
        return real(expr, env)

    gen._eval_expr = spy
    assert form(gen, binop("*", num(2), idx("p", 9))) == ([], 0.0)
    assert seen[0] == "SciPyCSCCodeGenerator._accumulate_sum_to_dict.<locals>.resolve_param_value_zero"
    assert ("resolve", "p", [9], True) in gen.fakes.calls  # data present: zero if missing
    assert gen._resolve_param_value == gen.fakes.resolve_param_value


def test_deep_right_nesting_is_a_recursion_error_not_a_crash(gen):
    expr = name("x")
    for _ in range(200000):
        expr = binop("+", name("y"), expr)
    with pytest.raises(RecursionError):
        gen._accumulate_sum_to_dict(expr, {})
    assert gen._resolve_param_value == gen.fakes.resolve_param_value


@pytest.mark.parametrize("node", [idx("w", 1), binop("*", num(2), idx("w", 1))])
def test_evaluated_terms_are_keyed_by_their_column(gen, node):
    gen.var_names.append("w[(1, 2)]")
    gen.var_indices["w[(1, 2)]"] = len(gen.var_names) - 1
    gen._eval_expr = lambda expr, env=None: ({"w[(1,2)]": 2.0}, 1.0)
    assert form(gen, node) == ([("w[(1, 2)]", 2.0)], 1.0)
    gen._eval_expr = lambda expr, env=None: ({"ghost": 2.0}, 0.0)
    with pytest.raises(SemanticError, match="'ghost'"):
        gen._accumulate_sum_to_dict(node, {})


def test_chain_that_contains_itself_is_a_recursion_error(gen):
    chain = binop("+", None, num(1))
    chain["left"] = chain
    inner = binop("-", binop("+", None, name("x")), name("y"))
    inner["left"]["left"] = inner
    for expr in (chain, inner, binop("+", name("x"), chain)):
        with pytest.raises(RecursionError):
            gen._accumulate_sum_to_dict(expr, {})
        assert gen._resolve_param_value == gen.fakes.resolve_param_value
