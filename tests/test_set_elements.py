"""The elements of a named set, read by one reader under a named precedence:
the model's (iteration over the set and the domain check of a variable indexed
by it see the same elements), the data phase's ("the first usable
declaration", as the normalisation of 2-D data keys its rows), and the orders
of three data-phase steps of their own (the length check of 1-D list data, the
rows over a set of tuples and a range, an inline parameter over a set of
tuples)."""
from collections import namedtuple

import pytest

from support.data_support import param, range_decl, range_dim, run_phase
from support.model_builders import over_set, set_dim
from quillon.pellbrook import SemanticError
from quillon.tamsworth import TupleSetHelper
from support.generators import make_gen

UNKNOWN = None
Raises = namedtuple("Raises", "kind match")


def replaced_getter(name, ast, data):
    return [("r", 0)]


# declarations of S, data, the elements the model's readers see, the elements
# the data phase sees; tuple_getter replaces TupleSetHelper.get_tuple_set.
# UNKNOWN: iteration gives nothing and the domain check does not test; the data
# phase leaves rows over the set as they are.
Case = namedtuple("Case", "decls data model data_phase tuple_getter", defaults=(None,))

CASES = {
    "data list": Case([{"type": "set_declaration", "name": "S", "value": ["x"]}], {"S": ["a", "b"]},
                      ["a", "b"], ["a", "b"]),
    "data elements entry": Case([{"type": "typed_set", "name": "S"}], {"S": {"elements": ["a"]}}, ["a"], ["a"]),
    "data list elements": Case([{"type": "typed_set", "name": "S"}], {"S": [["a", 1], ("b", 2)]},
                               [["a", 1], ("b", 2)], [("a", 1), ("b", 2)]),
    "data None falls back to the declaration": Case([{"type": "typed_set", "name": "S", "value": ["d"]}],
                                                    {"S": None}, ["d"],
                                                    Raises(TypeError, "'NoneType' object is not iterable")),
    "undeclared name given in data": Case([], {"S": ["a"]}, Raises(SemanticError, "S"), ["a"]),
    "typed set value": Case([{"type": "typed_set", "name": "S", "value": ["p", "q"]}], {}, ["p", "q"], ["p", "q"]),
    "typed set external value": Case([{"type": "typed_set_external", "name": "S", "value": ["p"]}], {},
                                     ["p"], UNKNOWN),
    "typed set external without value, then a typed set": Case(
        [{"type": "typed_set_external", "name": "S"}, {"type": "typed_set", "name": "S", "value": ["v"]}], {},
        [], ["v"]),
    "typed set external with value, then a typed set": Case(
        [{"type": "typed_set_external", "name": "S", "value": ["p"]},
         {"type": "typed_set", "name": "S", "value": ["v"]}], {}, ["p"], ["v"]),
    "typed set without value is empty": Case([{"type": "typed_set", "name": "S"}], {}, [], []),
    "set declaration value": Case([{"type": "set_declaration", "name": "S", "value": [1, 2]}], {}, [1, 2], [1, 2]),
    "set declaration without value is unknown": Case([{"type": "set_declaration", "name": "S"}], {}, UNKNOWN, []),
    "first set declaration wins": Case([{"type": "set_declaration", "name": "S", "value": ["u"]},
                                        {"type": "typed_set", "name": "S", "value": ["v"]}], {}, ["u"], ["u"]),
    "declarations of other kinds are passed over": Case([{"type": "tuple_type", "name": "S", "fields": []},
                                                         {"type": "typed_set", "name": "S", "value": ["v"]}], {},
                                                        ["v"], ["v"]),
    "set of tuples value as tuples": Case([{"type": "set_of_tuples", "name": "S",
                                            "value": [{"elements": [1, "a"]}, [2, "b"]]}], {},
                                          [(1, "a"), (2, "b")], [(1, "a"), (2, "b")]),
    "set of tuples data as tuples": Case([{"type": "set_of_tuples", "name": "S", "value": [[9, "z"]]}],
                                         {"S": [[1, "a"]]}, [(1, "a")], [(1, "a")]),
    "set of tuples without elements is empty": Case([{"type": "set_of_tuples_external", "name": "S"}], {},
                                                    [], UNKNOWN),
    "set of tuples external with a value": Case([{"type": "set_of_tuples_external", "name": "S",
                                                  "value": [{"elements": [1, "a"]}]}], {}, [], UNKNOWN),
    "empty set of tuples, then a typed set": Case([{"type": "set_of_tuples", "name": "S", "value": []},
                                                   {"type": "typed_set", "name": "S", "value": ["v"]}], {},
                                                  [], ["v"]),
    "set of tuples through a replaced get_tuple_set": Case([{"type": "set_of_tuples", "name": "S",
                                                             "value": [[1, "a"]]}], {},
                                                           [("r", 0)], [(1, "a")], replaced_getter),
}


@pytest.fixture
def case(request, monkeypatch):
    c = CASES[request.param]
    if c.tuple_getter:
        monkeypatch.setattr(TupleSetHelper, "get_tuple_set", staticmethod(c.tuple_getter))
    return c


@pytest.mark.parametrize("case", sorted(CASES), indirect=True)
def test_one_precedence_for_iteration_and_domain_checks(case):
    decls, data, expected = case.decls, case.data, case.model
    gen = make_gen(decls + [{"type": "dvar_indexed", "name": "x", "dimensions": [set_dim("S")]}], data=data)
    if isinstance(expected, Raises):
        with pytest.raises(expected.kind, match=expected.match):
            gen._unroll_iterators([over_set("i", "S")])
        return
    _, ranges = gen._unroll_iterators([over_set("i", "S")])
    assert list(ranges[0]) == ([] if expected is UNKNOWN else expected)
    outside = ("never an element",)
    if expected is UNKNOWN:
        assert gen._resolve_variable("x", [outside]) is None  # not tested
    else:
        with pytest.raises(SemanticError, match="out of declared domain"):
            gen._resolve_variable("x", [outside])
        for element in expected:
            assert gen._resolve_variable("x", [element]) is None  # inside: no column yet, no error


def over_set_and_range(set_name="S"):
    """P over (set, range 1..1): list rows become {element: {1: value}}."""
    one = {"type": "number", "value": 1}
    return param("P", set_dim(set_name), range_dim("R", one, one))


@pytest.mark.parametrize("case", sorted(CASES), indirect=True)
def test_the_data_phase_reads_the_first_usable_declaration(case):
    expected = case.data_phase
    if isinstance(expected, Raises):
        with pytest.raises(expected.kind, match=expected.match):
            run_phase(case.decls + [over_set_and_range()], dict(case.data, P=[[0.5]]))
        return
    rows = [] if expected is UNKNOWN else [[0.5]] * len(expected)
    gen, lines = run_phase(case.decls + [over_set_and_range()], dict(case.data, P=rows))
    if expected is UNKNOWN:
        assert gen.data_dict["P"] == []  # not even an empty set: the rows stay a list
        # nor a one-element set: rows over S x T stay a list too
        t = {"type": "typed_set", "name": "T", "value": ["t"]}
        gen, _ = run_phase(case.decls + [t, param("P", set_dim("S"), set_dim("T"))], dict(case.data, P=[[0.5]]))
        assert gen.data_dict["P"] == [[0.5]]
        return
    assert list(gen.data_dict["P"].items()) == [(k, {1: 0.5}) for k in expected]
    assert f"P = {gen.data_dict['P']!r}" in lines


class TolerantData(dict):
    """Data whose membership test answers False for a name it cannot hash."""

    def __contains__(self, key):
        try:
            hash(key)
        except TypeError:
            return False
        return dict.__contains__(self, key)


def test_a_set_name_that_cannot_be_hashed():
    decls = [{"type": "typed_set_external", "name": ["S"], "value": ["p"]},
             {"type": "typed_set", "name": ["S"], "value": ["v"]}]
    gen = make_gen(decls)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        gen._unroll_iterators([over_set("i", ["S"])])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        run_phase(decls + [over_set_and_range(["S"])], {"P": [[0.5]]})
    # data that does not hash the name: the declarations are searched by equality
    gen = make_gen(decls + [over_set_and_range(["S"])])
    data = TolerantData(P=[[0.5]])
    gen._generate_data_declarations(data)
    assert data["P"] == {"v": {1: 0.5}}


def test_iterating_an_undeclared_name_is_an_error_even_with_data():
    gen = make_gen([], data={"S": ["a"]})
    with pytest.raises(SemanticError, match="S"):
        gen._unroll_iterators([over_set("i", "S")])


# ---- three steps of the data phase with an order of their own --------------

def sot(value=None, kind="set_of_tuples", name="S"):
    d = {"type": kind, "name": name}
    if value is not None:
        d["value"] = value
    return d


def typed(value=None):
    return {"type": "typed_set", "name": "S", **({"value": value} if value is not None else {})}


def members(*tuples):
    return [{"elements": list(t)} for t in tuples]


def run_to_end(decls, data):
    """Runs the data phase; returns (generator, the error raised or None)."""
    gen = make_gen(decls, data)
    try:
        gen._generate_data_declarations(gen.data_dict)
    except Exception as e:  # noqa: BLE001 - the rows say which
        return gen, e
    return gen, None


# The size the length check of 1-D list data (run before any line is written)
# measures: the data's entry when not None, else the first declaration of the
# name whatever its kind, when that is a typed set or a set_declaration.
# UNKNOWN: no check there (an empty set is not checked either).
Sized = namedtuple("Sized", "decls data size")

LENGTH_CHECK = {
    "data list": Sized([typed(["d"])], {"S": ["a", "b"]}, 2),
    "data elements entry": Sized([], {"S": {"elements": ["a", "b", "c"]}}, 3),
    "data None falls back to the declaration": Sized([typed(["d"])], {"S": None}, 1),
    "data elements entry of None": Sized([], {"S": {"elements": None}},
                                         Raises(TypeError, "object of type 'NoneType' has no len()")),
    "data entry without a length": Sized([], {"S": 5}, Raises(TypeError, "object of type 'int' has no len()")),
    "data empty elements entry": Sized([typed(["d"])], {"S": {"elements": []}}, UNKNOWN),
    "typed set value": Sized([typed(["p", "q"])], {}, 2),
    "typed set value in an elements entry": Sized([typed({"elements": ["p", "q"]})], {}, 2),
    "typed set without value": Sized([typed()], {}, UNKNOWN),
    "set declaration value": Sized([{"type": "set_declaration", "name": "S", "value": [1, 2, 3]}], {}, 3),
    "first declaration wins": Sized([{"type": "set_declaration", "name": "S", "value": ["u"]}, typed(["v", "w"])],
                                    {}, 1),
    "a first declaration of another kind": Sized([{"type": "tuple_type", "name": "S", "fields": []},
                                                  typed(["v"])], {}, UNKNOWN),
    "typed set external first": Sized([{"type": "typed_set_external", "name": "S", "value": ["p"]},
                                       typed(["v"])], {}, UNKNOWN),
    "set of tuples": Sized([sot([[1, "a"], [2, "b"]])], {}, UNKNOWN),
}


@pytest.mark.parametrize("name", sorted(LENGTH_CHECK))
def test_the_length_check_of_one_dimensional_list_data(name):
    c = LENGTH_CHECK[name]
    gen, err = run_to_end(c.decls + [param("P", set_dim("S"))], dict(c.data, P=[0.5] * 7))
    if c.size is UNKNOWN:
        # the check let the phase go on: lines were written (a later check may still object)
        assert gen.scipy_code_lines
        return
    assert gen.scipy_code_lines == []  # stopped before any line
    if isinstance(c.size, Raises):
        assert isinstance(err, c.size.kind) and c.size.match in str(err)
        return
    assert isinstance(err, SemanticError)
    assert f"'P' has 7 items but declared set 'S' has {c.size} elements." in str(err)


def no_bounds_range():
    """R 1..1 declared inline; the dimension itself carries no bounds, so the
    set x range normalisation passes it by and the set-of-tuples one keys it."""
    one = {"type": "number", "value": 1}
    return [range_decl("R", one, one), param("P", set_dim("S"), range_dim("R"))]


# The keys rows over (set, range) get from the set-of-tuples normalisation: the
# data's entry whenever the data holds the name (even None); else the first
# set_of_tuples declaration, failing that the first set_of_tuples_external, when
# its value is true (each member's 'elements'). UNKNOWN: the rows stay a list.
Keyed = namedtuple("Keyed", "decls data keys tuple_getter", defaults=(None,))

TUPLE_ROWS = {
    "data list, sequences as tuples": Keyed([], {"S": [[1, "a"], "x"]}, [(1, "a"), "x"]),
    "data elements entry": Keyed([sot(members((9, "z")))], {"S": {"elements": [[1, "a"]]}}, [(1, "a")]),
    "data None": Keyed([sot(members((1, "a")))], {"S": None}, UNKNOWN),
    "set of tuples value": Keyed([sot(members((1, "a"), (2, "b")))], {}, [(1, "a"), (2, "b")]),
    "set of tuples value with a plain member": Keyed(
        [sot([[1, "a"]])], {}, Raises(TypeError, "list indices must be integers or slices, not str")),
    "set of tuples external value": Keyed([sot(members((1, "a")), kind="set_of_tuples_external")], {}, [(1, "a")]),
    "an external one, then a set of tuples": Keyed(
        [sot(members((9, "z")), kind="set_of_tuples_external"), sot(members((1, "a")))], {}, [(1, "a")]),
    "an empty set of tuples, then an external one": Keyed(
        [sot([]), sot(members((1, "a")), kind="set_of_tuples_external")], {}, UNKNOWN),
    "a typed set is not read": Keyed([typed(["a"])], {}, UNKNOWN),
    "get_tuple_set is not asked": Keyed([sot(members((1, "a")))], {}, [(1, "a")], replaced_getter),
}


@pytest.mark.parametrize("name", sorted(TUPLE_ROWS))
def test_set_of_tuples_by_range_rows(name, monkeypatch):
    c = TUPLE_ROWS[name]
    if c.tuple_getter:
        monkeypatch.setattr(TupleSetHelper, "get_tuple_set", staticmethod(c.tuple_getter))
    rows = [[0.5]] * (1 if c.keys is UNKNOWN or isinstance(c.keys, Raises) else len(c.keys))
    gen, err = run_to_end(c.decls + no_bounds_range(), dict(c.data, P=rows))
    if isinstance(c.keys, Raises):
        assert isinstance(err, c.keys.kind) and c.keys.match in str(err)
        return
    assert err is None
    if c.keys is UNKNOWN:
        assert gen.data_dict["P"] == [[0.5]]
    else:
        assert list(gen.data_dict["P"].items()) == [(k, {1: 0.5}) for k in c.keys]


# An inline indexed parameter over a named set: any set_of_tuples declaration of
# the name (not only the first set declaration) keys its values by the members
# TupleSetHelper.get_tuple_set gives. UNKNOWN: the values are bound as given.
Inline = namedtuple("Inline", "decls data values bound tuple_getter", defaults=(None,))

INLINE_OVER_TUPLES = {
    "set of tuples value": Inline([sot([[1, "a"], [2, "b"]])], {}, [5, 6], {(1, "a"): 5, (2, "b"): 6}),
    "set of tuples after a typed set": Inline([typed(["x"]), sot([[1, "a"]])], {}, [5], {("x",): 5}),
    "set of tuples given in the data": Inline([sot([[9, "z"]])], {"S": [[1, "a"]]}, [5], {(1, "a"): 5}),
    "empty set of tuples": Inline([sot([])], {}, [5], {}),
    "fewer values than members": Inline([sot([[1, "a"], [2, "b"]])], {}, [5], Raises(
        SemanticError, "Parameter 'P' has 1 items but declared set 'S' has 2 elements.")),
    "set of tuples external": Inline([sot(kind="set_of_tuples_external")], {"S": [[1, "a"]]}, [5], UNKNOWN),
    "typed set": Inline([typed(["a"])], {}, [5], UNKNOWN),
    "a set of tuples of another name": Inline([sot([[1, "a"]], name="T")], {}, [5], UNKNOWN),
    "get_tuple_set is asked": Inline([sot([[1, "a"]])], {}, [5], {("r", 0): 5}, replaced_getter),
}


@pytest.mark.parametrize("name", sorted(INLINE_OVER_TUPLES))
def test_inline_indexed_parameter_over_a_set_of_tuples(name, monkeypatch):
    c = INLINE_OVER_TUPLES[name]
    if c.tuple_getter:
        monkeypatch.setattr(TupleSetHelper, "get_tuple_set", staticmethod(c.tuple_getter))
    p = {"type": "parameter_inline_indexed", "name": "P", "dimensions": [set_dim("S")], "value": c.values}
    gen, err = run_to_end(c.decls + [p], c.data)
    if isinstance(c.bound, Raises):
        assert isinstance(err, c.bound.kind) and c.bound.match in str(err)
        return
    assert err is None
    bound = [line for line in gen.scipy_code_lines if line.startswith("P = ")]
    expected = c.values if c.bound is UNKNOWN else c.bound
    assert bound[0] == f"P = {expected!r}"
