"""The frame modules: SemanticError, the generator base class, the factory and
TupleSetHelper."""
import collections
import logging

import pytest

from quillon.corrisdale import SciPyCodeGeneratorBase
from quillon.fernlow import TupleSetHelper
from quillon.pellbrook import SemanticError


# --- SemanticError ----------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, text, message, lineno",
    [
        (("x",), {}, "Semantic Error: x", "x", None),
        (("x", 12), {}, "Semantic Error (Line 12): x", "x", 12),
        (("x",), {"lineno": 12}, "Semantic Error (Line 12): x", "x", 12),
        (("x", 0), {}, "Semantic Error: x", "x", 0),
        (("x", ""), {}, "Semantic Error: x", "x", ""),
        ((5,), {}, "Semantic Error: 5", 5, None),
        ((), {"message": [1, "a"], "lineno": "L3"}, "Semantic Error (Line L3): [1, 'a']", [1, "a"], "L3"),
        (("bad \udc80", "\udcff"), {}, "Semantic Error (Line \udcff): bad \udc80", "bad \udc80", "\udcff"),
    ],
)
def test_semantic_error_text(args, kwargs, text, message, lineno):
    e = SemanticError(*args, **kwargs)
    assert str(e) == text
    assert e.args == (text,)
    assert e.message == message and type(e.message) is type(message)
    assert e.lineno == lineno
    assert isinstance(e, Exception)


def test_semantic_error_keeps_objects_and_raises_as_exception():
    msg = object()
    e = SemanticError(msg)
    assert e.message is msg
    with pytest.raises(Exception) as info:
        raise SemanticError("boom", 3)
    assert str(info.value) == "Semantic Error (Line 3): boom"
    assert SemanticError.__doc__ == "Custom exception for semantic errors."
    assert SemanticError.__mro__[1] is Exception


def test_semantic_error_failing_truth_test_propagates():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        SemanticError("x", Bad())


@pytest.mark.parametrize(
    "args, kwargs, fragment",
    [
        ((), {}, "missing 1 required positional argument: 'message'"),
        ((1, 2, 3), {}, "takes from 2 to 3 positional arguments but 4 were given"),
        ((1,), {"foo": 2}, "got an unexpected keyword argument 'foo'"),
        ((1,), {"message": 2}, "got multiple values for argument 'message'"),
    ],
)
def test_semantic_error_bad_calls(args, kwargs, fragment):
    with pytest.raises(TypeError) as info:
        SemanticError(*args, **kwargs)
    assert str(info.value) == "SemanticError.__init__() " + fragment


# --- SciPyCodeGeneratorBase -------------------------------------------------

def test_base_defaults_and_fresh_containers():
    ast = {"declarations": []}
    a, b = SciPyCodeGeneratorBase(ast), SciPyCodeGeneratorBase(ast, {})
    for gen in (a, b):
        assert gen.ast is ast
        assert gen.data_dict == {} and gen.indent_level == 0 and gen.results_varname == "results"
        for name in ("scipy_code_lines", "var_names", "bounds", "c", "A_eq", "b_eq", "A_ub", "b_ub", "integrality"):
            assert getattr(gen, name) == []
        assert gen.var_indices == {} and gen.tuple_types == {}
    shared = [n for n in vars(a) if n != "ast" and getattr(a, n) is getattr(b, n) and isinstance(getattr(a, n), (list, dict))]
    assert shared == []
    assert list(vars(a)) == ["ast", "data_dict", "scipy_code_lines", "indent_level", "var_names", "var_indices",
                             "bounds", "c", "A_eq", "b_eq", "A_ub", "b_ub", "results_varname", "integrality",
                             "tuple_types"]


def test_base_keeps_non_empty_data_and_refuses_generate():
    d = {"n": 3}
    gen = SciPyCodeGeneratorBase({}, data_dict=d)
    assert gen.data_dict is d
    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement generate_code\(\)$"):
        gen.generate_code()
    assert SciPyCodeGeneratorBase.__doc__ == (
        "\n    Abstract base class for SciPy code generators.\n"
        "    Subclasses must implement the required methods.\n    ")


# --- factory ----------------------------------------------------------------

def test_factory_builds_generator_and_exports_home_objects():
    import quillon.corrisdale as corrisdale
    import quillon.dunmarsh as dunmarsh
    import quillon.pellbrook as pellbrook
    import quillon.tamsworth as tamsworth

    assert dunmarsh.__all__ == ["SciPyCodeGenerator", "SciPyCSCCodeGenerator", "SciPyCodeGeneratorBase", "SemanticError"]
    assert dunmarsh.SciPyCSCCodeGenerator is tamsworth.SciPyCSCCodeGenerator
    assert dunmarsh.SciPyCodeGeneratorBase is corrisdale.SciPyCodeGeneratorBase
    assert dunmarsh.SemanticError is pellbrook.SemanticError
    assert dunmarsh.logger is logging.getLogger("quillon.dunmarsh")
    assert dunmarsh.SciPyCodeGenerator.__doc__ is None

    data = {"n": 1}
    gen = dunmarsh.SciPyCodeGenerator({"declarations": []}, data)
    assert type(gen) is tamsworth.SciPyCSCCodeGenerator
    assert isinstance(gen, SciPyCodeGeneratorBase)
    assert not isinstance(gen, dunmarsh.SciPyCodeGenerator)
    assert gen.ast == {"declarations": []}
    assert gen.data_dict == data


def test_factory_runs_generator_init_once_with_two_arguments(monkeypatch):
    import quillon.dunmarsh as dunmarsh

    calls = []

    class Probe:
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

    monkeypatch.setattr(dunmarsh, "SciPyCSCCodeGenerator", Probe)
    ast, data = {}, {"a": 1}
    obj = dunmarsh.SciPyCodeGenerator(ast, data_dict=data, mode="csc")
    assert isinstance(obj, Probe)
    assert calls == [((ast, data), {})] and calls[0][0][0] is ast and calls[0][0][1] is data
    dunmarsh.SciPyCodeGenerator(ast)
    assert calls[1] == ((ast, None), {})


@pytest.mark.parametrize("mode, text", [("CSC", "Unknown mode: CSC"), (None, "Unknown mode: None"),
                                        (" csc", "Unknown mode:  csc"), (3, "Unknown mode: 3"),
                                        ("\udc80", "Unknown mode: \udc80")])
def test_factory_rejects_other_modes(mode, text):
    from quillon.dunmarsh import SciPyCodeGenerator

    with pytest.raises(ValueError) as info:
        SciPyCodeGenerator({}, mode=mode)
    assert str(info.value) == text


def test_factory_bad_calls():
    from quillon.dunmarsh import SciPyCodeGenerator

    with pytest.raises(TypeError):
        SciPyCodeGenerator()
    with pytest.raises(TypeError, match="unexpected keyword argument 'logger'"):
        SciPyCodeGenerator({}, logger=None)


# --- TupleSetHelper ---------------------------------------------------------

NESTED = {"elements": [{"elements": [1, 2]}, "a"]}
Pair = collections.namedtuple("Pair", "a b")


@pytest.mark.parametrize(
    "data, decls, expected",
    [
        ({"S": {"elements": [[1, 2], [3, 4]]}}, [], [(1, 2), (3, 4)]),
        ({"S": [[1, 2], [3, 4]]}, [], [(1, 2), (3, 4)]),
        ({"S": {"elements": [[1]], "value": [[9]]}}, [], [(1,)]),
        ({"S": {"value": [[9, 8]]}}, [], [(9, 8)]),
        ({"S": [1, 2, 3]}, [], [1, 2, 3]),
        ({"S": [NESTED]}, [], [((1, 2), "a")]),
        ({"S": (1, 2)}, [], []),
        ({"S": {"x": 1}}, [{"type": "set", "name": "S", "elements": [[5]]}], [(5,)]),
        ({}, [{"type": "set_of_tuples", "name": "S", "value": [[1, "a"], [2, "b"]]}], [(1, "a"), (2, "b")]),
        ({}, [{"type": "set_of_tuples", "name": "S"}, {"type": "set", "name": "S", "value": [7]}], [7]),
        ({}, [{"type": "set_of_tuples_external", "name": "S"}], []),
        ({}, [{"type": "typed_set", "name": "S", "value": [1]}], []),
        ({}, [{"type": "set", "name": "T", "value": [1]}], []),
        ({"S": ["ab", None, 2.5, True]}, [], ["ab", None, 2.5, True]),
        # tuples in the data: a plain one as it is, one holding a list or a tuple converted inside,
        # a tuple subclass made a plain tuple
        ({"S": [(1, "a", 2.5), (2, (3, [4])), (5, [6]), Pair(7, 8)]}, [],
         [(1, "a", 2.5), (2, (3, (4,))), (5, (6,)), (7, 8)]),
        ({"S": [(1, {"elements": [2]}), (None, True)]}, [], [(1, (2,)), (None, True)]),
    ],
)
def test_get_tuple_set(data, decls, expected):
    got = TupleSetHelper.get_tuple_set("S", {"declarations": decls}, data)
    assert got == expected
    assert [type(x) for x in got] == [type(x) for x in expected]


def test_get_tuple_set_without_declarations_and_fresh_lists():
    assert TupleSetHelper.get_tuple_set("S", {}, {}) == []
    data = {"S": [[1, 2]]}
    first = TupleSetHelper.get_tuple_set("S", {}, data)
    first.append("junk")
    assert TupleSetHelper.get_tuple_set("S", {}, data) == [(1, 2)]
    assert data == {"S": [[1, 2]]}


def test_to_tuple_recursive_forms_and_subclasses():
    conv = TupleSetHelper._to_tuple_recursive
    assert conv(NESTED) == ((1, 2), "a")
    assert conv("abc") == "abc"
    assert conv({"y": 1}) == {"y": 1}
    assert conv(collections.OrderedDict(elements=[1, [2]])) == (1, (2,))

    class L(list):
        pass

    assert conv(L([1, L([2])])) == (1, (2,))


def test_nesting_is_limited_by_the_recursion_limit_only():
    nested, expected = 1, 1
    for _ in range(800):  # with the default limit of 1000; two guards per level stopped near 500
        nested, expected = {"elements": [nested]}, (expected,)
    assert TupleSetHelper._to_tuple_recursive(nested) == expected


def test_tuple_set_helper_survives_hostile_input():
    conv = TupleSetHelper._to_tuple_recursive
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        conv(loop)
    deep = [1]
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        conv(deep)
    with pytest.raises(TypeError):
        conv({"elements": 5})
    with pytest.raises(AttributeError):
        TupleSetHelper.get_tuple_set("S", [], {})
    with pytest.raises(TypeError):
        TupleSetHelper.get_tuple_set("S", {}, 5)
    with pytest.raises(TypeError):
        TupleSetHelper.get_tuple_set()


def test_get_tuple_set_calls_a_replaced_conversion_at_every_level():
    data = {"S": [[1, [2, 3]], [4, 5]]}
    plain = TupleSetHelper.get_tuple_set("S", {}, data)
    assert plain == [(1, (2, 3)), (4, 5)]
    own = TupleSetHelper.__dict__["_to_tuple_recursive"]
    seen = []

    def spy(val):
        seen.append(val)
        return own.__func__(val) if hasattr(own, "__func__") else own(val)

    TupleSetHelper._to_tuple_recursive = staticmethod(spy)
    try:
        assert TupleSetHelper.get_tuple_set("S", {}, data) == plain
    finally:
        TupleSetHelper._to_tuple_recursive = own
    # each item of the set is converted through the class (the inner levels
    # through the function the class holds at that moment)
    assert [1, [2, 3]] in seen and [4, 5] in seen
    assert TupleSetHelper.get_tuple_set("S", {}, data) == plain
