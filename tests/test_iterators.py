"""Range bounds, static unrolling and dynamic iteration."""
import itertools

import pytest

from support.generators import make_gen
from support.model_builders import binop as BIN, iterator as IT, name as NAME, num as N, range_spec as RNG
from quillon.pellbrook import SemanticError


def combos(gen, iterators):
    loop_vars, loop_ranges = gen._unroll_iterators(iterators)
    return [tuple(c) for c in itertools.product(*loop_ranges)]


def dyn(gen, iterators, env=None):
    return [t for _, t in gen._iterate_iterators_dynamic(iterators, env or {})]


DECLS = [
    {"type": "range_declaration_inline", "name": "R", "start": N(2), "end": NAME("n")},
    {"type": "typed_set", "name": "T", "value": ["p", "q"]},
    {"type": "set_declaration", "name": "S", "value": ["a", "b"]},
    {"type": "set_declaration", "name": "E", "value": ["z"]},
    {"type": "set_of_tuples", "name": "TS", "value": [{"elements": [1, "a"]}, [2, "b"]]},
    {"type": "range_declaration_external", "name": "X"},
    {"type": "range_declaration_external", "name": "Y"},
    {"type": "parameter_inline", "name": "k", "value": 3},
    {"type": "parameter_external", "name": "p"},
]
DATA = {"n": 4, "E": [], "W": {"elements": ["u", "v"]}, "X": {"type": "range_data", "start": "1", "end": 3.9}, "p": 9}


@pytest.fixture
def gen():
    decls = DECLS + [{"type": "set_declaration", "name": "W"}]
    return make_gen({"declarations": decls}, DATA)


# ---------------------------------------------------------------------------
# constant bounds


@pytest.mark.parametrize(
    "expr, value",
    [
        (N(7), 7),
        (N(2.5), 2.5),
        (NAME("n"), 4),
        (BIN("*", N(2), {"type": "parenthesized_expression", "expression": BIN("-", NAME("n"), N(1))}), 6),
        (BIN("+", NAME("n"), N(0.5)), 4.5),
        ({"type": "uminus", "value": NAME("n")}, -4),
        ({"type": "maxl", "args": [N(1), NAME("n")]}, 5 - 1),
        ({"type": "minl", "args": [N(1), NAME("n")]}, 1),
        (NAME("k"), 3),  # inline parameter (also in the data once the constructor has run)
    ],
)
def test_eval_bound_values(gen, expr, value):
    got = gen._eval_bound(expr)
    assert got == value and type(got) is type(value)


def test_eval_bound_inline_parameter_missing_from_data(gen):
    gen.data_dict.pop("k", None)
    assert gen._eval_bound(NAME("k")) == 3


@pytest.mark.parametrize(
    "expr, message",
    [
        (NAME("nowhere"), "Not found: name in index bound 'nowhere'"),
        (BIN("/", NAME("n"), N(2)), "Unsupported operator in index bound binop: /"),
        ({"type": "minl", "args": []}, "Unsupported expr in index bound type: minl"),
        ({"type": "call"}, "Unsupported expr in index bound type: call"),
        ({}, "Unsupported expr in index bound type: None"),
        (5, "Unsupported expr in index bound type: <class 'int'>"),
    ],
)
def test_eval_bound_errors(gen, expr, message):
    with pytest.raises(SemanticError, match=message.replace("(", r"\(").replace(")", r"\)")):
        gen._eval_bound(expr)


def test_unknown_bound_name_is_an_error_not_one(gen):
    # 1..m with m nowhere used to unroll as the single value 1
    with pytest.raises(SemanticError, match="Not found: name in index bound 'm'"):
        gen._unroll_iterators([IT("i", RNG(N(1), NAME("m")))])


# ---------------------------------------------------------------------------
# static unrolling


@pytest.mark.parametrize(
    "rng, values",
    [
        (RNG(N(1), N(3)), [1, 2, 3]),
        (RNG(N(3), N(2)), []),
        (RNG(N(1.9), N(3.7)), [1, 2, 3]),
        (RNG(N(-2), N(0)), [-2, -1, 0]),
        (RNG(N(1), NAME("n")), [1, 2, 3, 4]),
        ({"type": "named_set", "name": "R"}, [2, 3, 4]),
        ({"type": "named_range", "name": "R"}, [2, 3, 4]),
        ({"type": "named_range", "name": "T"}, ["p", "q"]),
        ({"type": "named_set", "name": "S"}, ["a", "b"]),
        ({"type": "named_set", "name": "E"}, []),  # empty data wins over the declared value
        ({"type": "named_set", "name": "W"}, ["u", "v"]),  # {'elements': [...]} unwrapped
        ({"type": "named_set", "name": "TS"}, [(1, "a"), (2, "b")]),
        ({"type": "named_range", "name": "X"}, [1, 2, 3]),  # range given in the data
    ],
)
def test_unroll_values(gen, rng, values):
    loop_vars, loop_ranges = gen._unroll_iterators([IT("i", rng)])
    assert loop_vars == ["i"]
    assert list(loop_ranges[0]) == values


def test_unroll_empty_and_product_order(gen):
    assert gen._unroll_iterators([]) == ([], [])
    its = [IT("i", RNG(N(1), N(2))), IT("j", {"type": "named_set", "name": "S"})]
    assert combos(gen, its) == [(1, "a"), (1, "b"), (2, "a"), (2, "b")]
    assert combos(gen, its + [IT("k", RNG(N(3), N(2)))]) == []


def test_unroll_set_data_is_shared_not_copied(gen):
    gen.data_dict["S"] = ["c"]
    _, ranges = gen._unroll_iterators([IT("s", {"type": "named_set", "name": "S"})])
    assert ranges[0] is gen.data_dict["S"]


@pytest.mark.parametrize(
    "rng, message",
    [
        ({"type": "named_range", "name": "Y"}, "Not found: range or set 'Y'"),  # external, no data
        ({"type": "named_set", "name": "p"}, "Not found: range or set 'p'"),  # a parameter
        ({"type": "named_set", "name": "Q"}, "Not found: range or set 'Q'"),
        ({"type": "named_set_dimension", "name": "S"}, "Unsupported iterator range type type: named_set_dimension"),
    ],
)
def test_unroll_errors(gen, rng, message):
    with pytest.raises(SemanticError, match=message):
        gen._unroll_iterators([IT("i", rng)])


def test_unroll_type_checks(gen):
    with pytest.raises(TypeError, match="iterators"):
        gen._unroll_iterators((IT("i", RNG(N(1), N(2))),))
    with pytest.raises(TypeError):
        gen._unroll_iterators(None)


# ---------------------------------------------------------------------------
# dynamic bounds


@pytest.mark.parametrize(
    "expr, env, value",
    [
        (NAME("n"), {"n": 9}, 9),  # the environment before the data
        (NAME("n"), {}, 4),
        (NAME("R"), {}, 4),  # an inline range's end
        (NAME("k"), {}, 3),
        (BIN("/", NAME("a"), N(2)), {"a": 7}, 3),
        (BIN("/", NAME("a"), N(2)), {"a": -7}, -4),
        (BIN("-", N(10), {"type": "uminus", "value": NAME("a")}), {"a": 2}, 12),
        ({"type": "number"}, {}, 0),
        (N(2.9), {}, 2),
        (N(-2.9), {}, -2),
        (N(True), {}, 1),
        ({"type": "maxl", "args": [N(1), NAME("i")]}, {"i": 4}, 4),
        ({"type": "parenthesized_expression", "expression": NAME("i")}, {"i": 2.5}, 2),
    ],
)
def test_eval_bound_dynamic_values(gen, expr, env, value):
    got = gen._eval_bound_dynamic(expr, env)
    assert got == value and type(got) is int


def test_eval_bound_dynamic_data_float_is_truncated(gen):
    gen.data_dict["m"] = 2.9
    assert gen._eval_bound_dynamic(NAME("m"), {}) == 2


@pytest.mark.parametrize(
    "expr, exc, message",
    [
        (NAME("nowhere"), SemanticError, "Not found: name in index bound 'nowhere'"),
        (NAME("S"), SemanticError, "Unsupported name in index bound type: S"),  # found, not a number
        (N("3"), SemanticError, "Unsupported number literal in index bound type: <class 'str'>"),
        ({"type": "minl", "args": []}, SemanticError, "Unsupported expr in index bound type: minl"),
        (BIN("%", N(1), N(2)), SemanticError, "Unsupported operator in index bound binop: %"),
        (BIN("/", N(1), N(0)), ZeroDivisionError, "integer division or modulo by zero"),
        ({"type": "binop", "op": "+", "left": N(1)}, TypeError, "argument 'expr' must be dict, not NoneType"),
    ],
)
def test_eval_bound_dynamic_errors(gen, expr, exc, message):
    gen.data_dict["S"] = ["a"]
    with pytest.raises(exc, match=message):
        gen._eval_bound_dynamic(expr, {})


# ---------------------------------------------------------------------------
# dynamic iteration


def test_dynamic_dependent_ranges(gen):
    its = [IT("i", RNG(N(1), N(3))), IT("j", RNG(NAME("i"), N(3)))]
    pairs = gen._iterate_iterators_dynamic(its, {})
    assert [t for _, t in pairs] == [(1, 1), (1, 2), (1, 3), (2, 2), (2, 3), (3, 3)]
    assert pairs[4][0] == {"i": 2, "j": 3}
    assert dyn(gen, [IT("i", RNG(N(1), N(2))), IT("j", RNG(N(3), NAME("i")))]) == []


def test_dynamic_empty_list_and_outer_env(gen):
    outer = {"n": 2}
    assert gen._iterate_iterators_dynamic([], outer) == [({"n": 2}, ())]
    pairs = gen._iterate_iterators_dynamic([IT("i", RNG(N(1), NAME("n")))], outer)
    assert pairs == [({"n": 2, "i": 1}, (1,)), ({"n": 2, "i": 2}, (2,))]
    assert outer == {"n": 2}
    assert pairs[0][0] is not pairs[1][0]


def test_dynamic_restores_a_shadowed_outer_binding(gen):
    # a in 1..2, b in 1..n, n in 7..7 with n = 3 outside: b's domain for a = 2
    # must still see the outer n once the inner loop over n is done.
    its = [IT("a", RNG(N(1), N(2))), IT("b", RNG(N(1), NAME("n"))), IT("n", RNG(N(7), N(7)))]
    pairs = gen._iterate_iterators_dynamic(its, {"n": 3})
    assert [t for _, t in pairs] == [(a, b, 7) for a in (1, 2) for b in (1, 2, 3)]


def test_dynamic_bindings_keep_their_order(gen):
    # each snapshot holds the outer names first, in their order (a shadowed one
    # keeps its place), then the iterators' own in the order they are bound
    outer = {"n": 3, "z": 0}
    its = [IT("a", RNG(N(1), N(2))), IT("b", RNG(NAME("a"), NAME("n"))), IT("n", RNG(N(7), N(8)))]
    pairs = gen._iterate_iterators_dynamic(its, outer)
    assert [t for _, t in pairs] == [(a, b, n) for a in (1, 2) for b in range(a, 4) for n in (7, 8)]
    for env, (a, b, n) in pairs:
        assert list(env.items()) == [("n", n), ("z", 0), ("a", a), ("b", b)]
    assert list(outer.items()) == [("n", 3), ("z", 0)]


def test_a_range_made_again_is_whole_after_its_list_changed(gen):
    # the list a range is handed out in is the caller's own, also when the
    # same range was made just before
    its = [IT("i", RNG(N(1), NAME("n")))]
    first = gen._unroll_iterators(its)[1][0]
    first[0] = "changed"
    first.append(99)
    second = gen._unroll_iterators(its)[1][0]
    assert second == [1, 2, 3, 4] and second is not first
    assert dyn(gen, [IT("j", RNG(N(1), N(2))), IT("i", RNG(N(1), NAME("n")))]) == [
        (j, i) for j in (1, 2) for i in (1, 2, 3, 4)
    ]


@pytest.mark.parametrize(
    "rng, values",
    [
        ({"type": "named_set", "name": "W"}, ["u", "v"]),
        ({"type": "named_set_dimension", "name": "S"}, ["a", "b"]),  # declared value, no data
        ({"type": "named_set", "name": "T"}, ["p", "q"]),
        ({"type": "named_set", "name": "TS"}, [(1, "a"), (2, "b")]),
        ({"type": "named_range", "name": "R"}, [2, 3, 4]),
        ({"type": "named_range", "name": "X"}, [1, 2, 3]),  # range given in the data
        ({"type": "named_range", "name": "S"}, ["a", "b"]),
    ],
)
def test_dynamic_named_domains_match_static(gen, rng, values):
    assert [t[0] for t in dyn(gen, [IT("i", rng)])] == values
    if rng["type"] != "named_set_dimension":
        assert combos(gen, [IT("i", rng)]) == [(v,) for v in values]


@pytest.mark.parametrize("name", ["Y", "p", "Q"])
def test_dynamic_missing_name_raises(gen, name):
    with pytest.raises(SemanticError, match=f"Not found: range or set '{name}'"):
        gen._iterate_iterators_dynamic([IT("i", {"type": "named_set", "name": name})], {})


def test_dynamic_list_elements_stay_lists(gen):
    gen.data_dict["S"] = [[1, 2], [3, 4]]
    assert dyn(gen, [IT("s", {"type": "named_set", "name": "S"})]) == [([1, 2],), ([3, 4],)]


def test_a_repeated_iterator_name_is_refused(gen):
    # twenty copies of one iterator would unroll 2**20 bindings of one value each
    for its in ([IT("i", RNG(N(1), N(2))), IT("i", RNG(N(5), N(6)))], [IT("k", RNG(N(1), N(2)))] * 20):
        for read in (lambda: gen._iterate_iterators_dynamic(its, {}), lambda: gen._unroll_iterators(its)):
            with pytest.raises(SemanticError, match="Iterator '%s' is repeated" % its[0]["iterator"]):
                read()


def test_dynamic_bad_ranges(gen):
    with pytest.raises(SemanticError, match="Unsupported iterator range type type: None"):
        gen._iterate_iterators_dynamic([{"iterator": "i"}], {})
    with pytest.raises(SemanticError, match="Unsupported iterator range type type: bogus"):
        gen._iterate_iterators_dynamic([IT("i", {"type": "bogus"})], {})
    with pytest.raises(TypeError):
        gen._iterate_iterators_dynamic((IT("i", RNG(N(1), N(2))),), {})
    with pytest.raises(TypeError):
        gen._iterate_iterators_dynamic([], None)


def test_static_and_dynamic_agree_on_independent_iterators(gen):
    its = [
        IT("i", RNG(N(1), NAME("n"))),
        IT("s", {"type": "named_set", "name": "S"}),
        IT("t", {"type": "named_set", "name": "TS"}),
        IT("r", {"type": "named_range", "name": "R"}),
    ]
    assert dyn(gen, its) == combos(gen, its)
    assert len(combos(gen, its)) == 4 * 2 * 2 * 3


def test_dependent_sum_in_an_objective_end_to_end(run):
    from support.running import generate

    ast = {
        "declarations": [
            {"type": "dvar_indexed", "name": "x", "var_type": "boolean",
             "dimensions": [{"type": "range_index", "start": N(1), "end": NAME("n")}] * 2},
            {"type": "parameter_external", "name": "n"},
        ],
        "objective": {"type": "maximize", "expression": {
            "type": "sum",
            "iterators": [IT("i", RNG(N(1), NAME("n"))), IT("j", RNG(NAME("i"), NAME("n")))],
            "expression": {"type": "indexed_name", "name": "x", "dimensions": [
                {"type": "name_reference_index", "name": "i"}, {"type": "name_reference_index", "name": "j"}]}}},
        "constraints": [],
    }
    _, script = generate(ast, {"n": 4})
    res = run(script)
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(10.0)  # the pairs i <= j of 1..4
    # every pair i <= j is taken; the pairs i > j are in no row and no term, so free
    assert all(res["solution"][f"x_{i}_{j}"] > 0.5 for i in range(1, 5) for j in range(i, 5))
