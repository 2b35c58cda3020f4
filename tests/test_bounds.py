"""Bound tightening from simple constraints and bound inference for big-M estimates."""
import pytest

from support.iter_support import CON, FORALL
from support.generators import make_gen
from support.model_builders import binop as BIN, indexed as IDX, iterator as IT, name as NAME, num as N, range_spec as RNG
from quillon.pellbrook import SemanticError

DECLS = [
    {"type": "dvar", "name": "x", "var_type": "float+"},
    {"type": "dvar", "name": "y", "var_type": "int"},
    {"type": "dvar", "name": "b", "var_type": "boolean"},
    {"type": "dvar_indexed", "name": "z", "var_type": "float",
     "dimensions": [{"type": "range_index", "start": N(1), "end": N(3)},
                    {"type": "range_index", "start": N(1), "end": N(3)}]},
    {"type": "range_declaration_inline", "name": "R", "start": N(1), "end": N(2)},
    {"type": "set_declaration", "name": "S", "value": [1, 3]},
    {"type": "parameter_external", "name": "n"},
    {"type": "parameter_external_indexed", "name": "p"},
]
DATA = {"n": 4, "p": [1, 2, 3]}


def tighten(constraints, data=DATA):
    """Builds the columns of DECLS, tightens from `constraints`, returns {column: [lb, ub]}."""
    g = make_gen({"declarations": DECLS, "constraints": constraints}, data)
    g._build_variables()
    return dict(zip(g.var_names, g.bounds)), g


DEFAULT = {"x": [0, None], "y": [None, None], "b": [0, 1]}


@pytest.mark.parametrize(
    "constraints, expected",
    [
        ([CON(NAME("x"), ">=", N(0))], {"x": [0, None]}),
        ([CON(NAME("x"), ">=", N(2.5)), CON(NAME("x"), ">=", N(1))], {"x": [2.5, None]}),
        ([CON(NAME("y"), "<=", N(10)), CON(NAME("y"), "<=", N(20))], {"y": [None, 10.0]}),
        ([CON(NAME("y"), "==", N(3))], {"y": [3.0, 3.0]}),
        ([CON(NAME("b"), "==", N(0))], {"b": [0.0, 0.0]}),
        ([CON(NAME("x"), ">=", NAME("n"))], {"x": [4.0, None]}),
        ([CON(NAME("x"), ">=", BIN("*", NAME("n"), N(2)))], {"x": [8.0, None]}),
        ([CON(NAME("x"), ">=", NAME("y"))], DEFAULT),
        ([CON(N(5), "<=", NAME("x"))], DEFAULT),
        ([CON(BIN("+", NAME("x"), N(1)), "<=", N(5))], DEFAULT),
        ([CON({"type": "parenthesized_expression", "expression": NAME("x")}, "<=", N(5))], DEFAULT),
        ([CON(NAME("x"), "<", N(5)), CON(NAME("x"), ">", N(5)), CON(NAME("x"), "!=", N(5))], DEFAULT),
        ([CON(NAME("x"), "<=", NAME("missing"))], DEFAULT),
        ([CON(NAME("n"), "<=", N(3))], DEFAULT),
        ([{"type": "implication_constraint", "antecedent": NAME("b"), "consequent": CON(NAME("x"), "<=", N(1))}],
         DEFAULT),
        # a disjunction, a coefficient, a sign flip: no single variable on the left
        ([CON({"type": "or", "left": BIN("<=", NAME("x"), N(1), sem_type="boolean"),
               "right": BIN(">=", NAME("x"), N(5), sem_type="boolean")}, "==", {"type": "boolean_literal", "value": True})],
         DEFAULT),
        ([CON(BIN("*", N(2), NAME("x")), "<=", N(4)), CON(BIN("*", NAME("x"), N(1)), "<=", N(4))], DEFAULT),
        ([CON({"type": "uminus", "value": NAME("x")}, ">=", N(-5)), CON(N(5), ">=", NAME("y"))], DEFAULT),
        # an integer column keeps a fractional bound (integrality rounds it inward)
        ([CON(NAME("y"), "<=", N(2.5)), CON(NAME("y"), ">=", N(-1.5))], {"y": [-1.5, 2.5]}),
        ([CON(NAME("b"), "==", N(0.5))], {"b": [0.5, 0.5]}),
        ([CON(NAME("x"), ">=", N(-3))], {"x": [0, None]}),
    ],
)
def test_top_level_constraints(constraints, expected):
    cols, _ = tighten(constraints)
    for name, b in expected.items():
        assert cols[name] == b
        assert [type(v) for v in cols[name]] == [type(v) for v in b]


@pytest.mark.parametrize(
    "constraints, expected",
    [
        # boolean b == 3 is infeasible: the bounds cross instead of dropping [0, 1]
        ([CON(NAME("b"), "==", N(3))], [3.0, 1]),
        ([CON(NAME("y"), "==", N(3)), CON(NAME("y"), "==", N(5))], [5.0, 3.0]),
        ([CON(NAME("y"), ">=", N(6)), CON(NAME("y"), "==", N(4))], [6.0, 4.0]),
    ],
)
def test_equalities_never_widen(constraints, expected):
    cols, _ = tighten(constraints)
    name = constraints[0]["left"]["value"]
    assert cols[name] == expected


def test_entries_are_changed_in_place():
    g = make_gen({"declarations": [], "constraints": []})
    g.var_indices = {"x": 0, "y": 1}
    bounds = [[0, None], [None, None]]
    entries = list(bounds)
    g._tighten_bounds_from_constraints(bounds, ["x", "y"], g.var_indices, [CON(NAME("x"), "<=", N(3))])
    assert bounds == [[0, 3.0], [None, None]] and all(a is b for a, b in zip(bounds, entries))
    with pytest.raises(TypeError):
        g._tighten_bounds_from_constraints(bounds, ["x"], g.var_indices, None)
    with pytest.raises(TypeError):
        g._tighten_bounds_from_constraints(tuple(bounds), ["x"], g.var_indices, [])


def z_bounds(cols):
    return {(i, j): cols[f"z_{i}_{j}"] for i in (1, 2, 3) for j in (1, 2, 3)}


def bounded(cols, side=1):
    return sorted(k for k, v in z_bounds(cols).items() if v[side] is not None)


@pytest.mark.parametrize(
    "forall, expected",
    [
        (FORALL([IT("i", RNG(N(1), N(2)))], CON(IDX("z", "i", 3), "<=", N(5))), [(1, 3), (2, 3)]),
        (FORALL([IT("i", RNG(N(1), N(2))), IT("j", RNG(N(2), N(3)))], CON(IDX("z", "i", "j"), "<=", N(1))),
         [(1, 2), (1, 3), (2, 2), (2, 3)]),
        (FORALL([IT("i", {"type": "named_range", "name": "R"})], CON(IDX("z", "i", 1), "<=", N(1))),
         [(1, 1), (2, 1)]),
        (FORALL([IT("i", {"type": "named_set", "name": "S"})], CON(IDX("z", "i", "i"), "<=", N(1))),
         [(1, 1), (3, 3)]),
        (FORALL([IT("i", RNG(N(2), NAME("n")))], CON(IDX("z", "i", 1), "<=", N(1))),  # 4 is no column
         [(2, 1), (3, 1)]),
        (FORALL([IT("i", RNG(N(3), N(2)))], CON(IDX("z", "i", 1), "<=", N(1))), []),
        # a range that depends on an earlier iterator: j in i+1..3
        (FORALL([IT("i", RNG(N(1), N(3))), IT("j", RNG(BIN("+", NAME("i"), N(1)), N(3)))],
                CON(IDX("z", "i", "j"), "<=", N(1))),
         [(1, 2), (1, 3), (2, 3)]),
        # ... and on an enclosing forall's iterator
        (FORALL([IT("i", RNG(N(1), N(3)))],
                FORALL([IT("j", RNG(N(1), NAME("i")))], CON(IDX("z", "i", "j"), "<=", N(1)))),
         [(1, 1), (2, 1), (2, 2), (3, 1), (3, 2), (3, 3)]),
        (FORALL([IT("i", RNG(N(1), N(3)))], CON(IDX("z", "i", 1), "<=", N(1)),
                index_constraint=BIN("!=", NAME("i"), N(2))),
         [(1, 1), (3, 1)]),
        (FORALL([IT("i", RNG(N(1), N(2)))], CON(IDX("p", "i"), "<=", N(3))), []),
        (FORALL([IT("i", RNG(N(1), N(2)))], {"type": "implication_constraint"}), []),
        (FORALL([IT("i", {"type": "named_set", "name": "Nowhere"})], CON(IDX("z", "i", 1), "<=", N(1))), []),
    ],
)
def test_forall_constraints(forall, expected):
    cols, _ = tighten([forall])
    assert bounded(cols) == expected
    assert all(v[1] in (None, 1.0, 5.0) for v in z_bounds(cols).values())


def test_forall_tightens_with_bound_values():
    cols, _ = tighten([FORALL([IT("i", RNG(N(1), N(3)))], CON(IDX("z", "i", "i"), ">=", NAME("i")))])
    assert [cols[f"z_{i}_{i}"][0] for i in (1, 2, 3)] == [1.0, 2.0, 3.0]


def test_failing_filter_raises():
    forall = FORALL([IT("i", RNG(N(1), N(2)))], CON(IDX("z", "i", 1), "<=", N(1)),
                    index_constraint=BIN("==", NAME("undefined"), N(1)))
    with pytest.raises(SemanticError):
        tighten([forall])
    # a forall that holds nothing to tighten is left to the constraint phase
    forall["constraints"] = [CON(BIN("+", IDX("z", "i", 1), N(1)), "<=", N(1))]
    cols, _ = tighten([forall])
    assert bounded(cols) == []


def test_iterator_named_like_a_variable_is_not_the_variable():
    cols, _ = tighten([FORALL([IT("x", RNG(N(1), N(2)))], CON(NAME("x"), "<=", N(5)))])
    assert cols["x"] == [0, None]


def test_forall_with_both_constraint_keys_uses_constraint():
    forall = FORALL([IT("i", RNG(N(1), N(1)))], CON(IDX("z", "i", 2), "<=", N(1)))
    forall["constraint"] = CON(IDX("z", "i", 3), "<=", N(1))
    cols, _ = tighten([forall])
    assert bounded(cols) == [(1, 3)]


# ---------------------------------------------------------------------------
# bound inference


@pytest.fixture
def inf_gen():
    g = make_gen({"declarations": DECLS}, DATA)
    g.var_names = ["x", "y", "b", "w_1", "w_2"]
    g.var_indices = {n: i for i, n in enumerate(g.var_names)}
    g.bounds = [[0, None], [None, None], [0, 1], [None, None], [None, None]]
    g._var_families = {"w": [(3, 5)]}
    return g


def test_infer_own_entry_is_authoritative(inf_gen):
    inf_gen._collected_ubs = {"x": 5}
    inf_gen._collected_lbs = {"y": 1}
    assert inf_gen._infer_var_bounds("x") == (0, None)
    assert inf_gen._infer_var_bounds("y") == (None, None)
    inf_gen.bounds = []  # a broken entry falls through to the collected bounds
    assert inf_gen._infer_var_bounds("x") == (None, 5)


@pytest.mark.parametrize("bounds", [[], [[0]], [None], {"x": [1, 2]}], ids=["short", "one side", "no pair", "a dict"])
def test_infer_an_entry_of_another_shape_falls_through(inf_gen, bounds):
    inf_gen._collected_ubs = {"x": 5}
    inf_gen.bounds = bounds
    assert inf_gen._infer_var_bounds("x") == (None, 5)


def test_infer_an_unreadable_entry_is_not_taken_for_a_missing_one(inf_gen):
    class Unreadable(list):
        def __getitem__(self, i):
            raise RuntimeError("entry unreadable")

    inf_gen._collected_ubs = {"x": 5}
    inf_gen.bounds = Unreadable([[0, 1]] * 5)
    with pytest.raises(RuntimeError, match="entry unreadable"):
        inf_gen._infer_var_bounds("x")


def test_infer_by_name(inf_gen):
    assert inf_gen._infer_var_bounds("v_3") == (None, None)  # nothing collected yet
    inf_gen._collected_lbs = {"v": 0}
    inf_gen._collected_ubs = {"v_3": 7}
    assert inf_gen._infer_var_bounds("v_3") == (None, 7)
    assert inf_gen._infer_var_bounds("v[(1, 2)]") == (None, None)
    with pytest.raises(TypeError):
        inf_gen._infer_var_bounds(3)


@pytest.mark.parametrize(
    "lbs, ubs, expected",
    [
        ({"w": 2, "w_1": 3}, {}, (None, None)),  # w_2 has no bound of its own
        ({"w": 2, "w_1": 3, "w_2": 4}, {"w": 9, "w_1": 5}, (3, None)),
        ({"w_1": 3, "w_2": 4}, {"w_1": 5, "w_2": 8}, (3, 8)),
        ({"q": 1}, {}, (None, None)),  # no such family
    ],
)
def test_infer_family_bound_needs_every_column(inf_gen, lbs, ubs, expected):
    inf_gen._collected_lbs, inf_gen._collected_ubs = lbs, ubs
    name = "q_2" if "q" in lbs else "w_9"
    assert inf_gen._infer_var_bounds(name) == expected


@pytest.mark.parametrize(
    "node, expected",
    [
        (N(3), (3.0, 3.0)),
        (N("2.5"), (2.5, 2.5)),
        (NAME("n"), (None, None)),
        (NAME("b"), (0.0, 1.0)),
        (NAME("x"), (0.0, None)),
        (IDX("z", 1, 2), (None, None)),
        ({"type": "sum"}, (None, None)),
    ],
)
def test_var_bounds_safe(inf_gen, node, expected):
    assert inf_gen._var_bounds_safe(node) == expected


def test_var_bounds_safe_type_check(inf_gen):
    with pytest.raises(TypeError):
        inf_gen._var_bounds_safe(None)
    with pytest.raises(TypeError):
        inf_gen._linear_bounds_safe([])


X, B = NAME("x"), NAME("b")


@pytest.mark.parametrize(
    "node, expected",
    [
        (X, (1, 10)),
        (BIN("*", N(2), B), (0.0, 2.0)),
        (BIN("*", B, N(-2)), (-2.0, -0.0)),
        (BIN("-", X, BIN("*", N(2), B)), (-1.0, 10.0)),
        (BIN("+", X, BIN("*", N(2), B)), (1.0, 12.0)),
        ({"type": "uminus", "value": X}, (-10, -1)),
        (BIN("*", X, N(3)), (None, None)),
        (BIN("*", N(3), N(4)), (None, None)),
        (BIN("*", X, NAME("y")), (None, None)),
        (BIN("/", X, N(2)), (None, None)),
        (BIN("+", X, {"type": "sum"}), (None, None)),
        ({"type": "uminus", "value": 3}, (None, None)),
        (NAME("n"), (None, None)),  # a parameter, even with a collected entry
    ],
)
def test_linear_bounds_safe(inf_gen, node, expected):
    inf_gen._collected_lbs = {"x": 1, "n": 3}
    inf_gen._collected_ubs = {"x": 10}
    assert inf_gen._linear_bounds_safe(node) == expected


def test_linear_bounds_safe_declared_types(inf_gen):
    assert inf_gen._linear_bounds_safe(X) == (0.0, None)  # nothing collected yet
    inf_gen._collected_lbs, inf_gen._collected_ubs = {}, {}
    assert inf_gen._linear_bounds_safe(X) == (0.0, None)
    assert inf_gen._linear_bounds_safe(BIN("+", X, N(1))) == (None, None)
    inf_gen._collected_lbs = {"x": -5}
    assert inf_gen._linear_bounds_safe(X) == (0.0, None)  # the declared type is tighter


def test_linear_bounds_safe_resolves_indexed_names_in_the_environment(inf_gen):
    inf_gen._collected_lbs = {"w_2": 1, "w": 1}
    inf_gen._collected_ubs = {"w_2": 4, "w": 4}
    node = IDX("w", "i")
    assert inf_gen._linear_bounds_safe(node, {"i": 2}) == (1, 4)
    # w_1 has no bound: neither the element nor the family is bounded
    assert inf_gen._linear_bounds_safe(node, {"i": 1}) == (None, None)
    assert inf_gen._linear_bounds_safe(node) == (None, None)
    inf_gen._collected_lbs["w_1"] = 0
    inf_gen._collected_ubs["w_1"] = 2
    assert inf_gen._linear_bounds_safe(node) == (0, 4)  # unresolved: the family as a whole
    assert inf_gen._linear_bounds_safe(BIN("+", node, NAME("i")), {"i": 1}) == (1.0, 3.0)


def test_crossed_bounds_solve_as_infeasible(run):
    from support.running import generate

    ast = {
        "declarations": [{"type": "dvar", "name": "b", "var_type": "boolean"}],
        "objective": {"type": "maximize", "expression": NAME("b")},
        "constraints": [CON(NAME("b"), "==", N(3))],
    }
    _, script = generate(ast, {})
    assert "bounds = [[3.0, 1]]" in script
    assert run(script)["status"] == "INFEASIBLE"


def test_linear_bounds_safe_iterator_shadowing_a_variable(inf_gen):
    # b is a boolean variable, but inside the loop b is the iterator's value
    inf_gen._collected_lbs, inf_gen._collected_ubs = {"b": 0}, {"b": 1}
    assert inf_gen._linear_bounds_safe(B, {"b": 5}) == (5.0, 5.0)
    assert inf_gen._linear_bounds_safe(BIN("*", N(-2), B), {"b": 5}) == (-10.0, -10.0)
    assert inf_gen._linear_bounds_safe(BIN("*", N(-2), B)) == (-2.0, -0.0)


def test_family_bound_over_the_columns_the_phase_built():
    _, g = tighten([])
    cols = [f"z_{i}_{j}" for i in (1, 2, 3) for j in (1, 2, 3)]
    g._collected_lbs = {c: k for k, c in enumerate(cols)}
    g._collected_ubs = {c: 10 + k for k, c in enumerate(cols)}
    assert g._infer_var_bounds("z_4_4") == (0, 18)
    node = IDX("z", "i", "j")
    assert g._linear_bounds_safe(node, {"i": 4, "j": 4}) == (0, 18)  # no such column: the family's
    assert g._linear_bounds_safe(node, {"i": 2, "j": 3}) == (5, 15)
    del g._collected_ubs["z_3_3"]
    assert g._infer_var_bounds("z_4_4") == (0, None)
    assert g._linear_bounds_safe(node, {"i": 4, "j": 4}) == (0, None)


def test_indexed_left_side_through_the_lookup_chain():
    g = make_gen({"declarations": DECLS, "constraints": [
        FORALL([IT("i", RNG(N(1), N(2)))], CON(IDX("z", "i", 3), "<=", N(7)))]}, DATA)
    calls = []

    def refuse(*a):
        raise SemanticError("no name")

    def lookup(name, indices=None, env=None):
        calls.append((name, indices, dict(env)))
        return (True, f"{name}_{indices[0]}_{indices[1]}", False)

    g._multi_indexed_var_name = refuse
    g._lookup_var_or_param = lookup
    g._build_variables()
    cols = dict(zip(g.var_names, g.bounds))
    assert bounded(cols) == [(1, 3), (2, 3)]
    assert calls == [("z", [1, 3], {"i": 1}), ("z", [2, 3], {"i": 2})]


# ---------------------------------------------------------------------------
# tightening reads only what the model says about the variable it names


CLASH_DECLS = [
    {"type": "parameter_external_indexed", "name": "p"},
    {"type": "dvar", "name": "p_1", "var_type": "float"},
    {"type": "dvar_indexed", "name": "q", "var_type": "float",
     "dimensions": [{"type": "range_index", "start": N(2), "end": N(3)}]},
    {"type": "dvar", "name": "q_1", "var_type": "float"},
]


@pytest.mark.parametrize(
    "constraint",
    [
        CON(IDX("p", 1), "<=", N(3)),  # a parameter element, not the variable p_1
        FORALL([IT("i", RNG(N(1), N(2)))], CON(IDX("p", "i"), "<=", N(3))),
        CON(IDX("q", 1), "<=", N(3)),  # outside q's domain: not q's column, whatever its text
    ],
)
def test_indexed_left_side_names_only_its_own_variable(constraint):
    g = make_gen({"declarations": CLASH_DECLS, "constraints": [constraint]}, {"p": [1, 2]})
    g._build_variables()
    assert dict(zip(g.var_names, g.bounds)) == {"p_1": [None, None], "q_2": [None, None], "q_3": [None, None],
                                                "q_1": [None, None]}
    cols, _ = tighten([CON(IDX("z", 2, 3), "<=", N(3))])
    assert bounded(cols) == [(2, 3)]


def test_standalone_tightening_needs_an_indexed_variable_declaration():
    g = make_gen({"declarations": CLASH_DECLS}, var_indices={"p_1": 0, "q_2": 1})
    bounds = [[None, None], [None, None]]
    g._tighten_bounds_from_constraints(bounds, ["p_1", "q_2"], g.var_indices,
                                       [CON(IDX("p", 1), "<=", N(3)), CON(IDX("q", 2), "<=", N(4))])
    assert bounds == [[None, None], [None, 4.0]]


BOOL_NE = BIN("!=", BIN("<", N(1), N(2), sem_type="boolean"), BIN("<", N(2), N(3), sem_type="boolean"))


def test_tightening_makes_no_auxiliary_column():
    # "!=" between two comparisons makes a column when evaluated; the variable
    # phase must not make one (its position would point into the declared columns)
    cons = [CON(NAME("x"), "<=", BOOL_NE),
            FORALL([IT("i", RNG(N(1), N(2)))], CON(IDX("z", "i", 1), "<=", N(1)), index_constraint=BOOL_NE)]
    cols, g = tighten(cons)
    assert g.var_indices == {n: i for i, n in enumerate(g.var_names)}
    assert not hasattr(g, "_xor_links") and "_ensure_aux_binary" not in vars(g)
    assert cols["x"] == [0, None] and bounded(cols) == []
    # an instance's own _ensure_aux_binary is given back
    own = lambda base: base  # noqa: E731
    g2 = make_gen({"declarations": DECLS, "constraints": cons}, DATA, _ensure_aux_binary=own)
    g2._build_variables()
    assert g2._ensure_aux_binary is own


def test_filter_that_is_not_ground_gives_no_bound():
    # z[i][1] + 1 has a coefficient: it does not decide the combination
    filt = BIN("+", IDX("z", "i", 1), N(1))
    cols, _ = tighten([FORALL([IT("i", RNG(N(1), N(2)))], CON(IDX("z", "i", 1), "<=", N(1)), index_constraint=filt)])
    assert bounded(cols) == []


@pytest.mark.parametrize(
    "decls, node, expected",
    [
        # the scalar x has a type outside the table (unbounded); the indexed x is boolean
        ([{"type": "dvar", "name": "x", "var_type": "bool"},
          {"type": "dvar_indexed", "name": "x", "var_type": "boolean", "dimensions": []}], NAME("x"), (None, None)),
        ([{"type": "dvar_indexed", "name": "x", "var_type": "boolean", "dimensions": []},
          {"type": "dvar", "name": "x", "var_type": "bool"}], NAME("x"), (None, None)),
        ([{"type": "dvar", "name": "x", "var_type": "bool"},
          {"type": "dvar_indexed", "name": "x", "var_type": "boolean", "dimensions": []}], IDX("x", 1), (0.0, 1.0)),
    ],
)
def test_var_bounds_safe_reads_the_declaration_of_the_nodes_kind(decls, node, expected):
    assert make_gen({"declarations": decls})._var_bounds_safe(node) == expected


def test_linear_bounds_safe_parameter_element_is_not_a_column():
    g = make_gen({"declarations": CLASH_DECLS, "constraints": []}, {"p": [1, 2]})
    g._build_variables()
    g._collected_lbs, g._collected_ubs = {"p_1": 0}, {"p_1": 1}
    assert g._linear_bounds_safe(IDX("p", 1)) == (None, None)
    assert g._linear_bounds_safe(NAME("p_1")) == (0, 1)


def test_infer_family_name_needs_every_column(inf_gen):
    # the entry under the family name came from a constraint on w_1 alone
    inf_gen._collected_lbs, inf_gen._collected_ubs = {"w": 2, "w_1": 2}, {"w": 3, "w_1": 3}
    assert inf_gen._infer_var_bounds("w") == (None, None)
    inf_gen._collected_lbs["w_2"], inf_gen._collected_ubs["w_2"] = 0, 9
    assert inf_gen._infer_var_bounds("w") == (0, 9)
