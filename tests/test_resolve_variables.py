"""Variable columns and declared-domain checks."""
import logging

import pytest

from support.model_builders import num, range_index
from quillon.pellbrook import SemanticError
from support.generators import make_gen


def dvar(name, *dims):
    return {"type": "dvar_indexed", "name": name, "dimensions": list(dims), "var_type": "float"}


def test_scalar_lookup_never_consults_declarations():
    gen = make_gen([dvar("x", range_index(1, 3))], columns=["y"])
    assert gen._resolve_variable("y", None) == (True, "y", False)
    assert gen._resolve_variable("x", None) is None


@pytest.mark.parametrize(
    "indices, expected",
    [([2.0], "x_2"), ([True], "x_1"), ([1, "a"], "x_1_a"), ([], None), ([2.5], None)],
)
def test_candidate_names(indices, expected):
    gen = make_gen(columns=["x_1", "x_2", "x_1_a", "x_"[:-1]])
    r = gen._resolve_variable("x", indices)
    assert (r[1] if r else None) == expected


def test_empty_indices_candidate_is_trailing_underscore():
    gen = make_gen([dvar("x", range_index(1, 3))], columns=["x_"])
    assert gen._resolve_variable("x", []) == (True, "x_", False)
    gen2 = make_gen([dvar("x", range_index(1, 3))], columns=["x_1"])
    assert gen2._resolve_variable("x", []) is None  # dimension count differs: no domain test


def test_match_without_parentheses_first_in_column_order_and_follows_new_columns():
    gen = make_gen(columns=["y_(1, 2)_3", "x_((1, 2))_3", "x_(1, 2)_3"])
    assert gen._resolve_variable("x", ["1, 2", 3]) == (True, "x_((1, 2))_3", False)
    assert gen._resolve_variable("x", ["9, 9", 3]) is None
    gen.var_indices["x_(9, 9)_3"] = 3  # a column added after the first lookups
    assert gen._resolve_variable("x", ["9, 9", 3]) == (True, "x_(9, 9)_3", False)
    # a candidate with parentheses finds a column written without them
    gen.var_indices["x_5_6"] = 4
    assert gen._resolve_variable("x", ["(5)", "(6)"]) == (True, "x_5_6", False)


def test_removed_column_is_not_answered():
    gen = make_gen(columns=["x_(1)", "z"])
    assert gen._resolve_variable("x", [1]) == (True, "x_(1)", False)
    del gen.var_indices["x_(1)"]
    gen.var_indices["x_(2)"] = 2
    assert gen._resolve_variable("x", [1]) is None
    assert gen._resolve_variable("x", [2]) == (True, "x_(2)", False)


@pytest.mark.parametrize("value, fails", [(1, False), (3, False), (0, True), (4, True), ("a", True), (2.5, True)])
def test_range_dimension(value, fails):
    gen = make_gen([dvar("x", range_index(1, 3))])
    if fails:
        with pytest.raises(SemanticError) as ei:
            gen._resolve_variable("x", [value])
        assert str(ei.value).endswith(f"for 'x' is out of declared domain ({value} not in [1..3])")
    else:
        assert gen._resolve_variable("x", [value]) is None


def test_message_texts_and_truncated_bounds():
    gen = make_gen([dvar("x", {"type": "range_index", "start": num(1), "end": num(3.9)}, {"type": "named_set_dimension", "name": "S"})],
                   data={"S": {"elements": ["a", "b"]}})
    with pytest.raises(SemanticError) as ei:
        gen._resolve_variable("x", [4, "c"])
    assert str(ei.value) == ("Semantic Error: Index [4, 'c'] for 'x' is out of declared domain "
                             "(4 not in [1..3]; c not in S)")
    assert gen._resolve_variable("x", [3, "a"]) is None


@pytest.mark.parametrize(
    "set_decl, data, ok, bad",
    [
        ({"type": "typed_set", "name": "S", "value": []}, {}, None, "a"),
        ({"type": "typed_set", "name": "S"}, {}, None, "a"),
        ({"type": "typed_set", "name": "S", "value": ["a"]}, {}, "a", "b"),
        (None, {"S": {"k": 1}}, "k", "z"),
        (None, {"S": ["p", "q"]}, "q", "z"),
        ({"type": "set_of_tuples", "name": "S", "value": [{"elements": [1, 2]}]}, {}, (1, 2), (2, 1)),
    ],
)
def test_set_dimension(set_decl, data, ok, bad):
    decls = [dvar("x", {"type": "named_set_dimension", "name": "S"})] + ([set_decl] if set_decl else [])
    gen = make_gen(decls, data=data)
    if ok is not None:
        assert gen._resolve_variable("x", [ok]) is None
    with pytest.raises(SemanticError, match="out of declared domain"):
        gen._resolve_variable("x", [bad])


def test_unchecked_dimensions_and_dropped_errors():
    # a named range without an inline declaration is not tested
    gen = make_gen([dvar("x", {"type": "named_range_dimension", "name": "R"})])
    assert gen._resolve_variable("x", [99]) is None
    # an inline range is tested
    gen = make_gen([dvar("x", {"type": "named_range_dimension", "name": "R"}),
                    {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": num(2)}])
    with pytest.raises(SemanticError, match=r"99 not in \[1..2\]"):
        gen._resolve_variable("x", [99])
    # a bound that fails with an ordinary error ends as not found
    gen = make_gen([dvar("x", range_index(1, 3))])
    gen._eval_bound = lambda e: (_ for _ in ()).throw(ValueError("bad bound"))
    assert gen._resolve_variable("x", [99]) is None
    # a SemanticError from the bound evaluation passes
    gen._eval_bound = lambda e: (_ for _ in ()).throw(SemanticError("bound"))
    with pytest.raises(SemanticError, match="bound"):
        gen._resolve_variable("x", [99])


def test_debug_lines(caplog):
    gen = make_gen(columns=["x_1"])
    with caplog.at_level(logging.DEBUG, logger="quillon.tamsworth"):
        gen._resolve_variable("x", [1.0])
        gen._resolve_variable("x", [7.0])
    lines = [r.getMessage() for r in caplog.records]
    assert lines == [
        "[resolve_variable] Trying indexed variable: x_1 (indices=[1])",
        "[resolve_variable] Found indexed variable: x_1",
        "[resolve_variable] Trying indexed variable: x_7 (indices=[7])",
        "[resolve_variable] Indexed variable not found: x_7 (indices=[7.0])",
    ]


def _drop_first_then_grow(cols):
    del cols["y_(0, 0)"]
    for i in range(6, 300):  # enough to rebuild the key table without the hole
        cols[f"y_({i}, {i})"] = i


def _clear_and_refill(cols):
    cols.clear()
    for i in range(6):
        cols[f"y_({i}, {i + 10})"] = i


def _pop_last_and_readd(cols):
    last = list(cols)[-1]
    cols.pop(last)
    cols["y_(1, 11)"] = 99
    cols[last] = 5


@pytest.mark.parametrize("change, found, gone", [
    (_drop_first_then_grow, ["1, 1", "6, 6", "250, 250"], ["0, 0"]),
    (_clear_and_refill, ["1, 11", "5, 15"], ["1, 1", "5, 5"]),
    (_pop_last_and_readd, ["1, 11", "5, 5", "2, 2"], []),
])
def test_column_index_follows_any_change_of_the_columns(change, found, gone):
    gen = make_gen(columns=[f"y_({i}, {i})" for i in range(6)])
    assert gen._resolve_variable("y", ["3, 3"]) == (True, "y_(3, 3)", False)  # the index is built
    change(gen.var_indices)
    for text in found:
        assert gen._resolve_variable("y", [text]) == (True, f"y_({text})", False)
    for text in gone:
        assert gen._resolve_variable("y", [text]) is None


def test_column_keys_with_their_own_comparison_code():
    class Key(str):
        def __hash__(self):
            return str.__hash__(self)

        def __eq__(self, other):
            cols.pop("y_(9, 9)", None)  # changes the columns while they are compared
            return str.__eq__(self, other)

    gen = make_gen(columns=["y_(1, 1)", "y_(9, 9)"])
    cols = gen.var_indices
    cols[Key("y_(2, 2)")] = 2
    assert gen._resolve_variable("y", ["2, 2"]) == (True, "y_(2, 2)", False)
    assert gen._resolve_variable("y", ["1, 1"]) == (True, "y_(1, 1)", False)
