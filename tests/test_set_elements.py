"""The elements of a named set, read by one reader. Two precedences: the
model's (iteration over the set and the domain check of a variable indexed by
it see the same elements) and the data phase's ("the first usable
declaration", as the normalisation of 2-D data keys its rows)."""
from collections import namedtuple

import pytest

from support.data_support import param, range_dim, run_phase
from support.model_builders import over_set, set_dim
from quillon.pellbrook import SemanticError
from quillon.tamsworth import TupleSetHelper
from support.resolve_helpers import make_gen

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
