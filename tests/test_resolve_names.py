"""Indexed names to column or data names, tuple fields, index and name helpers."""
import pytest

from support.model_builders import indexed as idx_node, nli as lit, nri as ref
from quillon.pellbrook import SemanticError
from quillon.tamsworth import SciPyCSCCodeGenerator
from support.generators import make_gen


def test_non_indexed_nodes():
    gen = make_gen()
    assert gen._multi_indexed_var_name({"type": "whatever", "name": "z"}, {}) == "z"
    with pytest.raises(KeyError):
        gen._multi_indexed_var_name({"type": "name", "value": "z"}, {})


@pytest.mark.parametrize(
    "columns, data, node, env, expected",
    [
        (["x_1_2"], {}, idx_node("x", lit(1), lit(2)), {}, "x_1_2"),
        (["x_1_2", "x[(1, 2)]"], {}, idx_node("x", lit(1), lit(2)), {}, "x[(1, 2)]"),
        ([], {"x[(1, 2)]": 3}, idx_node("x", lit(1), ref("j")), {"j": 2}, "x[(1, 2)]"),
        (["x[(1, 'a')]"], {}, idx_node("x", ref("t")), {"t": (1, "a")}, "x[(1, 'a')]"),
        (["x_1"], {}, idx_node("x", lit(1.0)), {}, "x"),
        (["x_None"], {}, idx_node("x", ref("k")), {}, "x_None"),
        (["x_3"], {}, idx_node("x", ref("i")), {"i": ({}, 3)}, "x_3"),
        (["x[()]"], {}, idx_node("x"), {}, "x[()]"),
        (["y_1_2_"], {}, idx_node("y[(1, 2)]"), {}, "y_1_2_"),
        (["y_1_2_3"], {}, idx_node("y[(1, 2)]", lit(3)), {}, "y_1_2_3"),
        ([], {}, idx_node("x", lit(7)), {}, "x"),
    ],
)
def test_multi_indexed_var_name(columns, data, node, env, expected):
    gen = make_gen(data=data, columns=columns)
    assert gen._multi_indexed_var_name(node, env) == expected


def test_multi_indexed_var_name_callback():
    gen = make_gen(columns=["x_5"])
    seen = []

    def cb(dim, env):
        seen.append(dim["name"])
        return ({}, env[dim["name"]] + 1)

    assert gen._multi_indexed_var_name(idx_node("x", ref("i")), {"i": 4}, cb) == "x_5"
    assert seen == ["i"]
    with pytest.raises(ValueError, match="too many values to unpack"):
        gen._multi_indexed_var_name(idx_node("x", ref("i")), {"i": 4}, lambda d, e: (1, 2, 3))
    with pytest.raises(AttributeError):
        gen._multi_indexed_var_name({"type": "indexed_name", "name": "x", "dimensions": ["notadict"]}, {})


def test_resolve_tuple_index_varname():
    gen = make_gen(columns=["a", "x[(1, 2)]"])
    assert gen._resolve_tuple_index_varname("x[(1,2)]") == 1
    assert gen._resolve_tuple_index_varname("x[( 1, 2 )]") == 1
    assert gen._resolve_tuple_index_varname("x[(1, a)]") is None
    for bad in ("x_1_2", "x[1]", "'x[(1, 2)]", "x[(3, 4)]"):
        with pytest.raises(SemanticError, match=r"Variable '.*' not found in environment\."):
            gen._resolve_tuple_index_varname(bad)
    with pytest.raises(TypeError):
        gen._resolve_tuple_index_varname(None)


def test_resolve_tuple_field():
    gen = make_gen(tuple_types={"T": [{"name": "a"}, {"name": "b"}]})
    assert gen._resolve_tuple_field("T", "b", (5, 6)) == 6
    assert gen._resolve_tuple_field("T", "b", {"b": 7}) == 7
    assert gen._resolve_tuple_field("T", "b", [5, 6]) is None
    assert gen._resolve_tuple_field("T", "c", (5, 6)) is None
    assert gen._resolve_tuple_field("U", "b", (5, 6)) is None
    with pytest.raises(IndexError):
        gen._resolve_tuple_field("T", "b", (5,))


def test_normalize_index():
    assert SciPyCSCCodeGenerator.normalize_index([1, [2, (3, 4)]]) == (1, (2, (3, 4)))
    assert SciPyCSCCodeGenerator.normalize_index([]) == ()
    assert SciPyCSCCodeGenerator.normalize_index("ab") == "ab"
    gen = make_gen()
    v = [1]
    assert gen._normalize_index_for_varname(v) is v


def test_classifiers():
    decls = [{"type": "set_of_tuples_external", "name": "ST"}, {"type": "typed_set", "name": "S"}]
    gen = make_gen(decls)
    assert gen._is_number_literal_index(lit(1)) is True
    assert gen._is_field_access_index({"type": "field_access_index"}) is True
    assert gen._is_field_access_index({}) is False

    def over(*names):
        return {"dimensions": [{"type": "named_set_dimension", "name": n} for n in names]}

    assert gen._is_tuple_indexed(over("ST")) is True
    for decl in (None, {}, over("ST", "ST"), over("S"), over("nodecl")):
        assert gen._is_tuple_indexed(decl) is False
    its = [
        {"iterator": "a", "range": {"type": "named_set", "name": "ST"}},
        {"iterator": "b"},
        {"iterator": "c", "range": {"type": "range_specifier"}},
        {"iterator": "d", "range": {"type": "named_set", "name": "S"}},
        {"iterator": "e", "range": {"type": "named_set", "name": "ST"}},
    ]
    assert gen._get_tuple_set_names(its) == {"a", "e"}


def test_extractors():
    gen = make_gen(data={"L": [1, 2]}, tuple_types={"T": [{"name": "id"}, {"name": "qty"}]})
    gen._eval_expr = lambda expr, env=None: ({}, expr["v"])
    assert gen._extract_normal_index({"v": "i"}, {"i": 2}) == 2
    assert gen._extract_normal_index({"v": "L"}, {}) == [1, 2]
    assert gen._extract_normal_index({"v": "k"}, {}) == "k"
    assert gen._extract_tuple_index({"elements": ["a", {"name": "i"}, {"name": "k"}, {"v": 9}]}, {"i": 2}) == ("a", 2, "k", 9)
    assert gen._extract_tuple_index({"v": 5}, {}) == 5

    def fa(field, base_val, sem="T"):
        base = {"type": "name", "value": "t", "sem_type": sem}
        return gen._extract_field_access_index({"base": base, "field": field}, {"t": base_val})

    assert fa("qty", ("A", 7)) == 7
    assert fa("price", ("A", 7)) == "A"
    assert fa("qty", ()) is None
    assert fa("qty", ("A",)) == "A"  # shorter than its type: the first item
    assert fa("qty", {"qty": 3}) == 3
    assert fa("qty", {}) is None
    assert fa("qty", 5) is None
    assert fa("qty", ("A", 7), sem="Unknown") == "A"


@pytest.mark.parametrize(
    "indices, flag, expected",
    [([1, 2.0], False, "x_1_2"), ([2.5], False, "x_2.5"), ([("New York", 3.0)], False, "x_New_York_3"),
     (["O'Hare"], False, "x_OHare"), ([], False, "x_"), ([("a", 1), 5], True, "x[('a', 1)]")],
)
def test_format_varname(indices, flag, expected):
    assert make_gen()._format_varname("x", indices, flag) == expected


def test_format_varname_errors():
    gen = make_gen()
    with pytest.raises(IndexError):
        gen._format_varname("x", [], True)
    with pytest.raises(TypeError):
        gen._format_varname(1, [1], False)
