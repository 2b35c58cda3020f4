"""The elements of a named set, read by one reader with one precedence, as
iteration over the set and the domain check of a variable indexed by it see
them."""
import pytest

from support.model_builders import over_set, set_dim
from quillon.pellbrook import SemanticError
from support.resolve_helpers import make_gen

UNKNOWN = None

# (declarations of S, data, the elements both readers see; UNKNOWN: iteration
# gives nothing and the domain check does not test)
CASES = {
    "data list": ([{"type": "set_declaration", "name": "S", "value": ["x"]}], {"S": ["a", "b"]}, ["a", "b"]),
    "data elements entry": ([{"type": "typed_set", "name": "S"}], {"S": {"elements": ["a"]}}, ["a"]),
    "data None falls back to the declaration": ([{"type": "typed_set", "name": "S", "value": ["d"]}],
                                                {"S": None}, ["d"]),
    "typed set value": ([{"type": "typed_set", "name": "S", "value": ["p", "q"]}], {}, ["p", "q"]),
    "typed set external value": ([{"type": "typed_set_external", "name": "S", "value": ["p"]}], {}, ["p"]),
    "typed set without value is empty": ([{"type": "typed_set", "name": "S"}], {}, []),
    "set declaration value": ([{"type": "set_declaration", "name": "S", "value": [1, 2]}], {}, [1, 2]),
    "set declaration without value is unknown": ([{"type": "set_declaration", "name": "S"}], {}, UNKNOWN),
    "first set declaration wins": ([{"type": "set_declaration", "name": "S", "value": ["u"]},
                                    {"type": "typed_set", "name": "S", "value": ["v"]}], {}, ["u"]),
    "declarations of other kinds are passed over": ([{"type": "tuple_type", "name": "S", "fields": []},
                                                     {"type": "typed_set", "name": "S", "value": ["v"]}], {}, ["v"]),
    "set of tuples value as tuples": ([{"type": "set_of_tuples", "name": "S",
                                       "value": [{"elements": [1, "a"]}, [2, "b"]]}], {}, [(1, "a"), (2, "b")]),
    "set of tuples data as tuples": ([{"type": "set_of_tuples", "name": "S", "value": [[9, "z"]]}],
                                     {"S": [[1, "a"]]}, [(1, "a")]),
    "set of tuples without elements is empty": ([{"type": "set_of_tuples_external", "name": "S"}], {}, []),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_one_precedence_for_iteration_and_domain_checks(case):
    decls, data, expected = CASES[case]
    gen = make_gen(decls + [{"type": "dvar_indexed", "name": "x", "dimensions": [set_dim("S")]}], data=data)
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


def test_iterating_an_undeclared_name_is_an_error_even_with_data():
    gen = make_gen([], data={"S": ["a"]})
    with pytest.raises(SemanticError, match="S"):
        gen._unroll_iterators([over_set("i", "S")])
