"""The function objects every module's classes are built from: signatures,
binding, declared exact-type checks and start-up tables."""
import inspect

import pytest

from quillon.tamsworth import ExpressionEvaluator, SciPyCSCCodeGenerator


def test_function_metadata_and_signature():
    f = SciPyCSCCodeGenerator.__dict__["_find_decls"]
    assert f.__name__ == "_find_decls"
    assert f.__qualname__ == "SciPyCSCCodeGenerator._find_decls"
    assert f.__module__ == "quillon.tamsworth"
    assert f.__defaults__ == (None,)
    assert f.__annotations__ == {"name": "str", "decl_type": "Optional[str]", "return": "list[dict]"}
    sig = inspect.signature(SciPyCSCCodeGenerator._find_decls)
    assert list(sig.parameters) == ["self", "name", "decl_type"]
    assert sig.parameters["decl_type"].default is None
    bound = SciPyCSCCodeGenerator({"declarations": []})._find_decls
    assert list(inspect.signature(bound).parameters) == ["name", "decl_type"]
    assert inspect.signature(ExpressionEvaluator.__dict__["__init__"]).parameters["parent"].annotation == "SciPyCSCCodeGenerator"


def test_methods_bind_and_static_methods_do_not():
    gen = SciPyCSCCodeGenerator({"declarations": [{"type": "dvar", "name": "x"}]})
    assert gen._find_decl.__self__ is gen
    assert gen._find_decl("x") == {"type": "dvar", "name": "x"}
    assert SciPyCSCCodeGenerator._find_decl(gen, "x")["name"] == "x"
    assert isinstance(SciPyCSCCodeGenerator.__dict__["normalize_index"], staticmethod)
    assert isinstance(ExpressionEvaluator.__dict__["_extract_index_value"], staticmethod)


def test_instance_attribute_shadows_method():
    gen = SciPyCSCCodeGenerator({"declarations": []})
    gen._indent = lambda: ">>"
    gen._add_code_line("x")
    assert gen.scipy_code_lines == [">>x"]


class D(dict):
    pass


class S(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g._find_decls(S("x")), "argument 'name' must be str, not S"),
        (lambda g: g._find_decls(None), "argument 'name' must be str, not NoneType"),
        (lambda g: g._find_decls("x", 3), "argument 'decl_type' must be str or None, not int"),
        (lambda g: g._add_code_line(None), "argument 'line' must be str, not NoneType"),
        (lambda g: SciPyCSCCodeGenerator(D()), "argument 'ast' must be dict, not D"),
        (lambda g: SciPyCSCCodeGenerator({}, D()), "argument 'data_dict' must be dict or None, not D"),
        (lambda g: g._find_decls(), "missing 1 required positional argument: 'name'"),
        (lambda g: g._find_decls("a", "b", "c"), "takes from 2 to 3 positional arguments but 4 were given"),
    ],
)
def test_declared_types_are_exact(call, message):
    gen = SciPyCSCCodeGenerator({"declarations": []})
    with pytest.raises(TypeError) as info:
        call(gen)
    assert str(info.value).endswith(message)
    assert gen.scipy_code_lines == []


def test_optional_dict_accepts_none_and_plain_dict():
    assert SciPyCSCCodeGenerator({}, None).data_dict == {}
    assert SciPyCSCCodeGenerator({}, {"a": 1}).data_dict == {"a": 1}


def test_functions_copy_as_themselves_and_pickle_by_reference():
    import copy
    import pickle

    from quillon.fernlow import TupleSetHelper

    for f in (SciPyCSCCodeGenerator.__dict__["_find_decls"], TupleSetHelper.get_tuple_set):
        assert copy.copy(f) is f and copy.deepcopy(f) is f
        assert pickle.loads(pickle.dumps(f)) is f
    gen = SciPyCSCCodeGenerator({"declarations": [{"type": "set", "name": "S"}]})
    gen.helper = SciPyCSCCodeGenerator.__dict__["_find_decl"]
    twin = copy.deepcopy(gen)
    assert twin.helper is gen.helper and twin._find_decl("S") == {"type": "set", "name": "S"}
