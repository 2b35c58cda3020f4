"""The variable phase: columns, default bounds and integrality, the variable section."""
import itertools
import re

import pytest

from support.iter_support import CON, FORALL
from support.generators import make_gen
from support.model_builders import (indexed as IDX, iterator as IT, name as NAME, num as N, range_index as RI,
                            range_spec as RNG, set_dim as SET)
from quillon.pellbrook import SemanticError


def build(decls, data=None, constraints=None):
    ast = {"declarations": decls}
    if constraints is not None:
        ast["constraints"] = constraints
    g = make_gen(ast, data)
    g._build_variables()
    return g


def section(g):
    return g.scipy_code_lines


def dvar(name, var_type=None):
    d = {"type": "dvar", "name": name}
    if var_type is not None:
        d["var_type"] = var_type
    return d


def dvar_indexed(name, dims, var_type="float"):
    return {"type": "dvar_indexed", "name": name, "dimensions": dims, "var_type": var_type}


@pytest.mark.parametrize(
    "var_type, bounds, integ",
    [
        ("boolean", [0, 1], 1),
        ("int+", [0, None], 1),
        ("int", [None, None], 1),
        ("float+", [0, None], 0),
        ("float", [None, None], 0),
        (None, [None, None], 0),
        ("bool", [None, None], 0),
    ],
)
def test_defaults_per_var_type(var_type, bounds, integ):
    g = build([dvar("v", var_type), dvar_indexed("w", [RI(N(1), N(2))], var_type)])
    assert g.var_names == ["v", "w_1", "w_2"]
    assert g.bounds == [bounds] * 3
    assert all(type(b) is type(e) for pair in g.bounds for b, e in zip(pair, bounds))
    assert g.integrality == [integ] * 3
    assert g.bounds[1] is not g.bounds[2]


def test_section_text_for_a_small_model():
    g = build(
        [
            dvar("b", "boolean"),
            dvar("total_cost", "float+"),
            {"type": "parameter_inline", "name": "n", "value": 2},
            dvar_indexed("x", [RI(N(1), NAME("n")), SET("S")], "int"),
            {"type": "set_declaration", "name": "S", "value": ["a", "b"]},
        ],
        {"n": 2},
        [CON(NAME("total_cost"), "<=", N(2.5))],
    )
    assert section(g) == [
        "# Variable definitions",
        "# OPL: dvar int x[range(1, n + 1), S]",
        "var_names = ['b', 'total_cost', 'x_1_a', 'x_1_b', 'x_2_a', 'x_2_b']",
        "# Alias: total['cost']",
        "# Alias: x['1_a']",
        "# Alias: x['1_b']",
        "# Alias: x['2_a']",
        "# Alias: x['2_b']",
        "bounds = [[0, 1], [0, 2.5], [None, None], [None, None], [None, None], [None, None]]",
        "integrality = [1, 0, 1, 1, 1, 1]",
    ]
    assert g.var_indices == {n: i for i, n in enumerate(g.var_names)}


def test_empty_model_section():
    g = build([])
    assert section(g) == ["# Variable definitions", "var_names = []", "bounds = []", "integrality = []"]
    assert g.integrality == [] and g.tuple_types == {}


def test_range_dimension_and_empty_range():
    g = build([dvar_indexed("x", [RI(N(1), N(3))], "int"), dvar_indexed("y", [RI(N(1), N(0))], "int")])
    assert g.var_names == ["x_1", "x_2", "x_3"]
    assert "# OPL: dvar int x[range(1, 3 + 1)]" in section(g)
    assert "# OPL: dvar int y[range(1, 0 + 1)]" in section(g)


def test_single_tuple_set_dimension():
    g = build(
        [
            {"type": "set_of_tuples", "name": "TS", "value": [{"elements": [1, "a"]}, {"elements": [2, "b"]}]},
            dvar_indexed("x", [SET("TS")], "boolean"),
        ]
    )
    assert g.var_names == ["x[(1, 'a')]", "x[(2, 'b')]"]
    assert not any(line.startswith(("# OPL", "# Alias")) for line in section(g))
    assert g.var_indices["x[(2, 'b')]"] == 1


def test_single_typed_set_from_data_with_aliases():
    g = build(
        [{"type": "typed_set_external", "name": "D"}, dvar_indexed("x", [SET("D")], "float+")],
        {"D": ["north", "south"]},
    )
    assert g.var_names == ["x_north", "x_south"]
    assert "# Alias: x['north']" in section(g) and "# Alias: x['south']" in section(g)


# tuples of numbers of every width the column names write: ints at and past
# 64 bits, floats of every form repr gives (exponents, subnormals, the largest,
# -0.0, inf and nan), one field, many fields, and fields that are not numbers
NAMED_TUPLES = [
    (1, 2.5, 3), (0, -0.0, -7), (2 ** 63 - 1, -2 ** 63, 1e16), (2 ** 64, 1.0), (-2 ** 70, 3),
    (0.1, 1e-05, 123456789.123, 1e22, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308),
    (1, float("inf")), (float("-inf"), 2), (1, float("nan")), (0.30000000000000004, 1e-07, 9007199254740993.0),
    (7,), (7.5,), tuple(range(12)), tuple(float(k) / 3 for k in range(12)), tuple(range(13)), (1, "a", 2.0),
    (1, (2, 3.5)), (), (12.5, 12.5, 12.5),
]


def test_tuple_columns_are_named_by_the_tuples_repr():
    g = build([
        {"type": "set_of_tuples", "name": "TS", "value": [{"elements": list(t)} for t in NAMED_TUPLES]},
        dvar_indexed("x", [SET("TS")]),
    ])
    assert g.var_names == [f"x[{t!r}]" for t in NAMED_TUPLES]


def test_set_then_range_order():
    g = build(
        [{"type": "set_declaration", "name": "S", "value": []}, dvar_indexed("x", [SET("S"), RI(N(1), N(2))])],
        {"S": {"elements": ["a", "b"]}},
    )
    assert g.var_names == ["x_a_1", "x_a_2", "x_b_1", "x_b_2"]


def test_declared_set_values_without_data():
    # a set given in the model counts in every form of declaration
    decls = [{"type": "typed_set", "name": "T", "value": ["p", "q"]}]
    g = build(decls + [dvar_indexed("x", [SET("T"), RI(N(1), N(1))]), dvar_indexed("y", [SET("T")])])
    assert g.var_names == ["x_p_1", "x_q_1", "y_p", "y_q"]


def test_undeclared_set_is_an_error():
    with pytest.raises(SemanticError, match="Not found: range or set 'S'"):
        build([dvar_indexed("x", [SET("S")])])
    with pytest.raises(SemanticError, match="Not found: range or set 'S'"):
        build([dvar_indexed("x", [SET("S"), RI(N(1), N(2))])])


def test_named_range_dimensions():
    decls = [
        {"type": "range_declaration_inline", "name": "R", "start": N(0), "end": NAME("n")},
        {"type": "range_declaration_external", "name": "X"},
        dvar_indexed("x", [{"type": "named_range_dimension", "name": "R"}]),
        dvar_indexed("y", [{"type": "named_range_dimension", "name": "X"}]),
    ]
    g = build(decls, {"n": 1, "X": {"type": "range_data", "start": 5, "end": 6}})
    assert g.var_names == ["x_0", "x_1", "y_5", "y_6"]
    assert "# OPL: dvar float x[range(0, n + 1)]" in section(g)
    assert "# OPL: dvar float y[range(5, 6 + 1)]" in section(g)
    with pytest.raises(SemanticError, match="Not found: range 'X'"):
        build(decls, {"n": 1})


def test_empty_dimension_list():
    g = build([dvar_indexed("x", [])])
    assert g.var_names == ["x_"]
    assert "# OPL: dvar float x[]" in section(g)
    g = build([{"type": "dvar_indexed", "name": "x", "dimensions": []}])
    assert "# OPL: dvar None x[]" in section(g)


def test_skipped_and_unsupported_declarations():
    g = build(
        [
            {"type": "dexpr"},
            {"type": "tuple_type", "name": "Arc", "fields": [{"name": "i"}, {"name": "j"}]},
            {"type": "tuple_array", "name": "A"},
            {"type": "parameter_external_explicit_indexed", "name": "p"},
            dvar("x"),
        ]
    )
    assert g.var_names == ["x"]
    assert g.tuple_types == {"Arc": [{"name": "i"}, {"name": "j"}]}
    with pytest.raises(SemanticError, match="Unsupported declaration type: set"):
        build([{"type": "set", "name": "S"}])


def test_tuple_types_are_reset():
    g = make_gen({"declarations": [], "constraints": []})
    g.tuple_types = {"Old": []}
    g._build_variables()
    assert g.tuple_types == {}


@pytest.mark.parametrize(
    "decls, data, names, lookups",
    [
        (  # a scalar keeps its name; the indexed column in the clash is renamed
            [dvar("x_1"), dvar_indexed("x", [RI(N(1), N(2))])],
            {},
            ["x_1", "x[1]", "x_2"],
            [("x_1", None, "x_1"), ("x", [1], "x[1]"), ("x", [2], "x_2"), ("x", [1.0], "x[1]")],
        ),
        (  # elements equal in text, not in value: both renamed
            [{"type": "typed_set_external", "name": "S"}, dvar_indexed("x", [SET("S")])],
            {"S": [1, "1"]},
            ["x[1]", "x['1']"],
            [("x", [1], "x[1]"), ("x", ["1"], "x['1']")],
        ),
        (  # more than one dimension: the tuple of the values
            [{"type": "typed_set_external", "name": "S"}, dvar_indexed("x", [SET("S"), RI(N(1), N(2))])],
            {"S": [2, "2"]},
            ["x[(2, 1)]", "x[(2, 2)]", "x[('2', 1)]", "x[('2', 2)]"],
            [("x", [2, 2], "x[(2, 2)]"), ("x", ["2", 1], "x[('2', 1)]")],
        ),
        (  # two indexed variables: x[1][1] and x_1[1]
            [dvar_indexed("x", [RI(N(1), N(1)), RI(N(1), N(2))]), dvar_indexed("x_1", [RI(N(1), N(1))])],
            {},
            ["x[(1, 1)]", "x_1_2", "x_1[1]"],
            [("x", [1, 1], "x[(1, 1)]"), ("x", [1, 2], "x_1_2"), ("x_1", [1], "x_1[1]")],
        ),
    ],
)
def test_shared_column_names_are_told_apart(decls, data, names, lookups):
    g = build(decls, data)
    assert g.var_names == names
    assert g.var_indices == {n: k for k, n in enumerate(names)}
    assert list(g.var_indices) == names  # in column order
    for name, indices, column in lookups:
        assert g._resolve_variable(name, indices) == (True, column, False), (name, indices)


def test_two_scalars_of_one_name_are_still_refused():
    with pytest.raises(SemanticError, match=re.escape("Variables x and x would share the column name 'x'")):
        build([dvar("x"), dvar("x")])


def test_alias_rules():
    names = ["x_1.5", "x_-1", "_a", "a_", "a__", "a_b_c", "é_ü2"]
    g = build([dvar(n) for n in names])
    aliases = [line for line in section(g) if line.startswith("# Alias")]
    assert aliases == ["# Alias: a['b_c']", "# Alias: é['ü2']"]


def test_comment_lines_cannot_be_broken_by_names():
    g = build(
        [
            {"type": "typed_set", "name": "S\nT", "value": [1]},
            dvar_indexed("x\rimport os", [SET("S\nT"), RI(N(1), N(1))]),
            dvar("a\nb_c"),
        ]
    )
    text = "\n".join(section(g))
    compile(text, "<section>", "exec")
    assert "# OPL: dvar float x\\rimport os[S\\nT, range(1, 1 + 1)]" in section(g)
    assert all("\r" not in line and "\n" not in line for line in section(g))


def test_float_bounds_and_non_finite_right_sides():
    g = build(
        [dvar("x"), dvar("y", "int+"), dvar("z"), dvar("w")],
        {},
        [
            CON(NAME("x"), "<=", N(1e308)),
            CON(NAME("y"), ">=", N(0.1)),
            CON(NAME("z"), "<=", N(float("inf"))),
            CON(NAME("w"), ">=", N(float("nan"))),
        ],
    )
    line = [ln for ln in section(g) if ln.startswith("bounds")][0]
    assert line == "bounds = [[None, 1e+308], [0.1, None], [None, None], [None, None]]"


def test_handler_argument_types():
    g = make_gen({"declarations": []})
    decl = dvar("x")
    with pytest.raises(TypeError):
        g._handle_scalar_variable_declaration(decl, (), [], [])
    with pytest.raises(TypeError):
        g._handle_indexed_variable_declaration(None, [], [], [])
    names, bounds, integ = [], [], []
    g._handle_scalar_variable_declaration(dvar("x", "int+"), names, bounds, integ)
    assert (names, bounds, integ, g.var_indices) == (["x"], [[0, None]], [1], {"x": 0})


def test_add_variable():
    g = make_gen({"declarations": []})
    g.lower_bounds, g.upper_bounds = [], []
    assert g._add_variable("f") == ("f", 0)
    assert g._add_variable("f", -1, 5) == ("f_1", 1)
    assert g._add_variable("f") == ("f_2", 2)
    assert g.var_names == ["f", "f_1", "f_2"]
    assert g.lower_bounds == [0.0, -1, 0.0] and g.upper_bounds == [1.0, 5, 1.0]
    assert g.bounds == []


def test_tightening_runs_with_the_phase_lists():
    calls = []
    g = make_gen({"declarations": [dvar("x")]})
    g._tighten_bounds_from_constraints = lambda *a: calls.append(a)
    g._build_variables()
    (bounds, names, indices, constraints), = calls
    assert names == ["x"] and bounds == [[None, None]] and indices is g.var_indices and constraints == []


def test_solves_with_declared_and_tightened_bounds(run):
    from support.running import generate

    decls = [
        {"type": "set_declaration", "name": "S", "value": ["a", "b"]},
        dvar_indexed("x", [SET("S"), RI(N(1), N(2))], "int+"),
        dvar("b", "boolean"),
    ]
    obj = {"type": "maximize", "expression": {
        "type": "sum", "iterators": [IT("s", {"type": "named_set", "name": "S"}), IT("i", RNG(N(1), N(2)))],
        "expression": IDX("x", "s", "i")}}
    cons = [FORALL([IT("s", {"type": "named_set", "name": "S"}), IT("i", RNG(N(1), N(2)))],
                   CON(IDX("x", "s", "i"), "<=", NAME("i")))]
    _, script = generate({"declarations": decls, "objective": obj, "constraints": cons}, {})
    res = run(script)
    assert res["status"] == "OPTIMAL" and res["objective_value"] == pytest.approx(6.0)


def test_debug_lines(caplog):
    import logging

    caplog.set_level(logging.DEBUG, logger="quillon.tamsworth")
    dims = [SET("S"), {"type": "named_range_dimension", "name": "R"}, RI(N(1), N(1))]
    build([{"type": "typed_set", "name": "S", "value": ["a"]},
           {"type": "range_declaration_inline", "name": "R", "start": N(2), "end": N(2)},
           dvar_indexed("x", [SET("S")]), dvar_indexed("y", dims)])
    p = "[SciPyCSCCodeGenerator] "
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith(p)] == [
        p + "_handle_indexed_variable_declaration: name=x, dims=[{'type': 'named_set_dimension', 'name': 'S'}]",
        p + "Elements for x over S: ['a']",
        p + f"_handle_indexed_variable_declaration: name=y, dims={dims}",
        p + f"Fallback for y, dims={dims}",
        p + "Named set for y: ['a']",
        p + "Named range for y: start=2, end=2",
        p + "Range for y: start=1, end=1",
        p + "Adding range-indexed variable: y_a_2_1",
    ]


@pytest.mark.parametrize("side", [3, 260])  # 9 columns, and enough for a var_indices of 2^17 slots
def test_many_columns_keep_their_names_and_positions(side):
    # an indexed variable over two ranges, one over a set of texts, one over a
    # set of tuples, and a scalar whose name is one of the first variable's
    # flattened names (that column is renamed): the names and the positions
    # every reader looks up, against the names made here from the product
    texts = [f"s{k}" for k in range(side * 40)]
    pairs = [[k, f"t{k % 7}"] for k in range(side * 30)]
    g = build(
        [
            dvar_indexed("x", [RI(N(1), N(side)), RI(N(0), N(side - 1))], "int+"),
            {"type": "typed_set_external", "name": "S"},
            dvar_indexed("y", [SET("S")], "boolean"),
            {"type": "set_of_tuples", "name": "P", "value": [{"elements": p} for p in pairs]},
            dvar_indexed("z", [SET("P")]),
            dvar(f"x_{side}_{side - 1}"),
        ],
        {"S": texts},
    )
    expected = [f"x_{i}_{j}" for i, j in itertools.product(range(1, side + 1), range(side))]
    expected[-1] = f"x[({side}, {side - 1})]"
    expected += [f"y_{t}" for t in texts] + [f"z[{tuple(p)!r}]" for p in pairs] + [f"x_{side}_{side - 1}"]
    assert g.var_names == expected
    assert list(g.var_indices.items()) == [(n, k) for k, n in enumerate(expected)]
    assert g.integrality == [1] * (side * side + len(texts)) + [0] * (len(pairs) + 1)


class _BadText:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("fails_at", [1, 10, 40_000])
def test_a_failing_name_leaves_the_columns_made_before_it(fails_at):
    # the columns named before the element whose text fails are the columns
    # var_indices has, each at its position, as if made one by one
    elements = list(range(fails_at)) + [_BadText()] + [fails_at + 1]
    g = make_gen({"declarations": [{"type": "typed_set_external", "name": "S"}, dvar_indexed("y", [SET("S")])]},
                 {"S": elements})
    with pytest.raises(ValueError, match="no text"):
        g._build_variables()
    assert list(g.var_indices.items()) == [(f"y_{k}", k) for k in range(fails_at)]
