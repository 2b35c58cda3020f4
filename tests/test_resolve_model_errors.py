"""Indexed lookups that name no element: out-of-domain indices, indices on what
is not indexed parameter data, tuple-form data, and indexed variables that
must resolve to their own columns only."""
import pytest

from support.running import solve
from support.model_builders import binop, indexed, name, over_range, over_set, range_index, set_dim, sum_
from quillon.pellbrook import SemanticError
from support.generators import make_gen


def param(pname, *dims, kind="parameter_external_indexed"):
    return {"type": kind, "name": pname, "dimensions": list(dims)}


def dvar(vname, *dims):
    if not dims:
        return {"type": "dvar", "name": vname, "var_type": "boolean"}
    return {"type": "dvar_indexed", "name": vname, "dimensions": list(dims), "var_type": "boolean"}


def chain(gen, pname, indices, env=None, zero=True):
    """The chain's value, or the SemanticError's text."""
    try:
        r = gen._lookup_var_or_param(pname, indices, env or {}, zero)
    except SemanticError as e:
        return str(e).removeprefix("Semantic Error: ")
    return r[1]


OOD = "Index {} for 'p' is out of declared domain ({})"

# (declarations, data, indices, env, value with missing values as zero)
DOMAIN_CASES = {
    "range, list, inside": ([param("p", range_index(1, 4))], {"p": [1, 2, 3, 4]}, [4], {}, 4.0),
    "range, list, above": ([param("p", range_index(1, 4))], {"p": [1, 2, 3, 4]}, [9], {},
                           OOD.format("[9]", "9 not in [1..4]")),
    "range, list, below": ([param("p", range_index(1, 4))], {"p": [1, 2, 3, 4]}, [0], {},
                           OOD.format("[0]", "0 not in [1..4]")),
    "range, index text": ([param("p", range_index(1, 4))], {"p": [1, 2, 3, 4]}, ["i+8"], {"i": 1},
                          OOD.format("[9]", "9 not in [1..4]")),
    "range, sparse dict": ([param("p", range_index(1, 4))], {"p": {1: 5}}, [2], {}, 0.0),
    "range, dict, outside": ([param("p", range_index(1, 4))], {"p": {1: 5}}, [5], {},
                             OOD.format("[5]", "5 not in [1..4]")),
    "range, no data": ([param("p", range_index(1, 4))], {}, [2], {}, 0.0),
    "range, no data, outside": ([param("p", range_index(1, 4))], {}, [7], {},
                                OOD.format("[7]", "7 not in [1..4]")),
    "range, not a number": ([param("p", range_index(1, 4))], {"p": {1: 5}}, ["'a'"], {},
                            OOD.format("['a']", "a not in [1..4]")),
    "range data": ([param("p", set_dim("R") | {"type": "named_range_dimension"})],
                   {"p": {0: 1}, "R": {"type": "range_data", "start": 0, "end": 2}}, [3], {},
                   OOD.format("[3]", "3 not in [0..2]")),
    "two dimensions": ([param("p", range_index(1, 2), range_index(1, 3))], {"p": {1: {1: 4}}}, [3, 4], {},
                       OOD.format("[3, 4]", "3 not in [1..2]; 4 not in [1..3]")),
    "two dimensions, sparse": ([param("p", range_index(1, 2), range_index(1, 3))], {"p": {1: {1: 4}}}, [2, 3], {},
                               0.0),
    "number set, sparse": ([param("p", set_dim("S"))], {"p": {3: 1}, "S": [3, 4, 9]}, [4], {}, 0.0),
    "number set, outside": ([param("p", set_dim("S"))], {"p": {3: 1}, "S": [3, 4, 9]}, [5], {},
                            OOD.format("[5]", "5 not in S")),
    "text set, list data by position": ([param("p", set_dim("S"))], {"p": [5, 7], "S": ["a", "b"]}, [2], {}, 7.0),
    "text set, list data, outside": ([param("p", set_dim("S"))], {"p": [5, 7], "S": ["a", "b"]}, ["'c'"], {},
                                     OOD.format("['c']", "c not in S")),
    "text set, list data, past the end": ([param("p", set_dim("S"))], {"p": [5, 7], "S": ["a", "b"]}, [3], {},
                                          OOD.format("[3]", "3 not in S")),
    "text set, sparse dict": ([param("p", set_dim("S"))], {"p": {"a": 1}, "S": ["a", "b"]}, ["'b'"], {}, 0.0),
    "text set, dict, a position is no element": ([param("p", set_dim("S"))], {"p": {"a": 1}, "S": ["a", "b"]},
                                                 [1], {}, OOD.format("[1]", "1 not in S")),
    "typed set value": ([{"type": "typed_set", "name": "S", "value": [1, 2]}, param("p", set_dim("S"))],
                        {"p": {1: 1}}, [3], {}, OOD.format("[3]", "3 not in S")),
    "set of tuples: not tested": ([param("p", set_dim("T"))], {"p": {(1, 2): 1}, "T": [[1, 2], [3, 4]]}, [(5, 6)],
                                  {}, 0.0),
    "set without known elements: not tested": ([{"type": "set_declaration", "name": "S"}, param("p", set_dim("S"))],
                                               {"p": {1: 1}}, [8], {}, 0.0),
    "undeclared data: not tested": ([], {"p": [1, 2]}, [5], {}, 0.0),
}


@pytest.mark.parametrize("case", sorted(DOMAIN_CASES))
def test_index_outside_declared_domain_raises_and_sparse_data_reads_zero(case):
    decls, data, indices, env, expected = DOMAIN_CASES[case]
    gen = make_gen(decls, data=data)
    assert chain(gen, "p", indices, env) == expected
    if isinstance(expected, str):  # the same error without missing values as zero, and from the data step itself
        assert chain(gen, "p", indices, env, zero=False) == expected
        with pytest.raises(SemanticError, match="out of declared domain"):
            gen._resolve_parameter("p", indices, env, True)


NOT_INDEXED = {
    "set": ([{"type": "set_declaration", "name": "S"}], {"S": [4, 5, 6]}, "S", [2],
            "'S' is a set, not an indexed parameter; it cannot take the indices [2]"),
    "set given with elements": ([{"type": "typed_set", "name": "S"}], {"S": {"elements": [4, 5]}}, "S", [1],
                                "'S' is a set, not an indexed parameter; it cannot take the indices [1]"),
    "range": ([{"type": "range_declaration_inline", "name": "R", "start": {"type": "number", "value": 1},
                "end": {"type": "number", "value": 3}}], {}, "R", [1],
              "'R' is a range, not an indexed parameter; it cannot take the indices [1]"),
    "scalar variable": ([dvar("q")], {}, "q", [1],
                        "'q' is a scalar decision variable, not an indexed parameter; it cannot take the indices [1]"),
    "indexed variable, too many indices": ([dvar("x", range_index(1, 2))], {}, "x", [1, 1],
                                           "Parameter or variable 'x' with indices [1, 1] not found in environment."),
    "text": ([{"type": "parameter_external", "name": "p"}], {"p": "abc"}, "p", [1],
             "Parameter 'p' is a scalar, not an indexed parameter; it cannot take the indices [1]"),
    "number": ([], {"p": 5}, "p", [0],
               "Parameter 'p' is a scalar, not an indexed parameter; it cannot take the indices [0]"),
    "too many indices": ([param("p", range_index(1, 2))], {"p": [1, 2]}, "p", [1, 1],
                         "Parameter 'p' has fewer dimensions than the indices [1, 1]: "
                         "the value under the first 1 of them is a scalar"),
}


@pytest.mark.parametrize("case", sorted(NOT_INDEXED))
@pytest.mark.parametrize("zero", [True, False])
def test_indices_on_what_is_not_indexed_parameter_data_raise(case, zero):
    decls, data, pname, indices, message = NOT_INDEXED[case]
    gen = make_gen(decls, data=data)
    assert chain(gen, pname, indices, zero=zero) == message


def test_indexed_data_that_is_no_parameter_still_answers():
    tuple_array = {"type": "tuple_array", "name": "T", "tuple_type": "R", "index_set": "I"}
    gen = make_gen([tuple_array], data={"T": {1: {"a": 5}}, "s": "abc"})
    assert chain(gen, "T", [1]) == {"a": 5}
    assert chain(gen, "s", []) == "abc"  # no index applied


TUPLE_DATA = {
    "list of tuples": [(1, 2, 3), (4, 5, 6)],
    "tuple of lists": ([1, 2, 3], [4, 5, 6]),
    "tuple of tuples": ((1, 2, 3), (4, 5, 6)),
    "dict of tuple rows": {1: (1, 2, 3), 2: (4, 5, 6)},
}


@pytest.mark.parametrize("shape", sorted(TUPLE_DATA))
def test_tuple_data_is_read_as_list_data(shape):
    gen = make_gen([param("p", range_index(1, 2), range_index(1, 3))], data={"p": TUPLE_DATA[shape]})
    assert [chain(gen, "p", ix) for ix in ([1, 1], [1, 3], [2, 1], [2, 3])] == [1.0, 3.0, 4.0, 6.0]
    assert "out of declared domain" in chain(gen, "p", [1, 4])


def test_tuple_data_relative_to_declared_start_and_inline_tuples():
    gen = make_gen([param("p", range_index(0, 2))], data={"p": (10, 20, 30), "u": (10, 20, 30)})
    assert [chain(gen, "p", [i]) for i in (0, 2)] == [10.0, 30.0]
    assert [chain(gen, "u", [i], zero=False) for i in (1, 3)] == [10.0, 30.0]  # undeclared: 1-based
    assert "not found" in chain(gen, "u", [0], zero=False)  # never wraps to the end
    inline = {"type": "parameter_inline_indexed", "name": "q", "value": ((1, 2), (3, 4)),
              "dimensions": [range_index(1, 2), range_index(1, 2)]}
    assert make_gen([inline])._resolve_ast_parameter("q", [2, 1])[1] == 3.0


# ---------------------------------------------------------------------------
# indexed variables: only their own columns


@pytest.mark.parametrize("recorded", [True, False])
def test_index_outside_variable_domain_never_resolves_to_another_column(recorded):
    decls = [dvar("q", range_index(2, 3)), dvar("q_1")]
    gen = make_gen(decls, columns=["q_2", "q_3", "q_1"])
    if recorded:
        gen._var_families = {"q": [(0, 2)]}
    assert gen._resolve_variable("q", [3]) == (True, "q_3", False)
    with pytest.raises(SemanticError, match=r"Index \[1\] for 'q' is out of declared domain \(1 not in \[2..3\]\)"):
        gen._resolve_variable("q", [1])
    assert gen._resolve_variable("q_1", None) == (True, "q_1", False)


@pytest.mark.parametrize("recorded", [True, False])
def test_parameter_named_like_a_column_prefix_reads_its_data(recorded):
    gen = make_gen([param("p", range_index(1, 2)), dvar("p_1")], data={"p": [3, 4]}, columns=["p_1"])
    if recorded:
        gen._var_families = {}
    assert gen._lookup_var_or_param("p", [1], {}, True) == (False, 3.0, False)


def test_column_of_another_indexed_variable_is_not_answered():
    gen = make_gen([dvar("x", range_index(1, 2)), dvar("x_1", range_index(1, 2))],
                   columns=["x_1", "x_2", "x_1_1", "x_1_2"], _var_families={"x": [(0, 2)], "x_1": [(2, 4)]})
    assert gen._resolve_variable("x", [1, 1]) is None
    assert gen._resolve_variable("x_1", [1]) == (True, "x_1_1", False)
    assert chain(gen, "x", [1, 1]) == "Parameter or variable 'x' with indices [1, 1] not found in environment."


FLOAT_SET = [{"type": "set_declaration", "name": "S"}]


@pytest.mark.parametrize("dims, columns, indices, expected", [
    ([set_dim("S")], ["x_1.0", "x_2.5"], [1.0], "x_1.0"),
    ([set_dim("S")], ["x_1.0", "x_2.5"], [1], "x_1.0"),
    ([set_dim("S")], ["x_1.0", "x_2.5"], [2.5], "x_2.5"),
    ([range_index(1, 2), set_dim("S")], ["x_1_1.0", "x_1_2.5", "x_2_1.0", "x_2_2.5"], [2, 1.0], "x_2_1.0"),
    ([set_dim("S")], ["x_1.0", "x_2.5"], [3.0], "Index [3] for 'x' is out of declared domain (3 not in S)"),
])
def test_variable_over_a_set_of_floats_finds_the_column_of_the_element(dims, columns, indices, expected):
    gen = make_gen(FLOAT_SET + [dvar("x", *dims)], data={"S": [1.0, 2.5]}, columns=columns,
                   _var_families={"x": [(0, len(columns))]})
    try:
        got = gen._resolve_variable("x", indices)[1]
    except SemanticError as e:
        got = str(e).removeprefix("Semantic Error: ")
    assert got == expected


# ---------------------------------------------------------------------------
# end to end

Y = dvar("y")


def model(decls, objective):
    return {"declarations": decls, "objective": {"type": "maximize", "expression": objective}, "constraints": []}


END_TO_END = {
    "out of domain": (model([param("p", range_index(1, 4)), Y], binop("+", name("y"), indexed("p", 9))),
                      {"p": [1, 2, 3, 4]}, "out of declared domain"),
    "sum past the declared range": (
        model([param("p", range_index(1, 4)), Y],
              binop("+", name("y"), sum_([over_range("i", 1, 5)], indexed("p", "i")))),
        {"p": [1, 2, 3, 4]}, r"Index \[5\] for 'p' is out of declared domain"),
    "sparse data reads zero": (model([param("p", range_index(1, 4)), Y], binop("+", name("y"), indexed("p", 2))),
                               {"p": {1: 5}}, 1.0),
    "tuple rows": (model([param("p", range_index(1, 2), range_index(1, 3)), Y],
                         binop("*", indexed("p", 1, 1), name("y"))), {"p": [(1, 2, 3), (4, 5, 6)]}, 1.0),
    "tuple of rows": (model([param("p", range_index(1, 2), range_index(1, 3)), Y],
                            binop("*", indexed("p", 2, 3), name("y"))), {"p": ([1, 2, 3], [4, 5, 6])}, 6.0),
    "indexed text": (model([{"type": "parameter_external", "name": "p"}, Y], binop("*", indexed("p", 1), name("y"))),
                     {"p": "abc"}, "'p' is a scalar, not an indexed parameter"),
    "indexed set": (model([{"type": "set_declaration", "name": "S", "value": []}, Y],
                          binop("*", indexed("S", 2), name("y"))), {"S": [4, 5, 6]}, "'S' is a set"),
    "indexed scalar variable": (model([dvar("q")], indexed("q", 1)), {}, "'q' is a scalar decision variable"),
    "variable outside its domain": (model([dvar("q", range_index(2, 3)), dvar("q_1")], indexed("q", 1)), {},
                                    r"Index \[1\] for 'q' is out of declared domain"),
    "parameter beside a column named like it": (
        model([param("p", range_index(1, 2)), dvar("p_1")], binop("+", name("p_1"), indexed("p", 1))),
        {"p": [3, 4]}, 4.0),
    "variable over a set of floats": (
        model(FLOAT_SET + [dvar("x", set_dim("S"))],
              binop("+", sum_([over_set("i", "S")], indexed("x", "i")), indexed("x", 1))),
        {"S": [1.0, 2.5]}, 3.0),
}


@pytest.mark.parametrize("case", sorted(END_TO_END))
def test_end_to_end(case):
    ast, data, expected = END_TO_END[case]
    if isinstance(expected, str):
        with pytest.raises(SemanticError, match=expected):
            solve(ast, data)
        return
    res = solve(ast, data)
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(expected)
