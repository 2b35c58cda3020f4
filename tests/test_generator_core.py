"""Generator construction and state, the line buffer, the error factories and
declaration lookup."""
import pytest

from support.running import run_python
from quillon.pellbrook import SemanticError
from quillon.tamsworth import SciPyCSCCodeGenerator


class DictSub(dict):
    pass


class StrSub(str):
    pass


def model(*decls):
    return {"declarations": list(decls), "objective": {"type": "minimize", "expression": {"type": "number", "value": 0}},
            "constraints": []}


# ---------------------------------------------------------------------------
# Module start-up


def test_module_names_constants_and_classes():
    import collections, itertools, logging, typing
    import quillon.tamsworth as t
    from quillon.corrisdale import SciPyCodeGeneratorBase
    from quillon.fernlow import TupleSetHelper
    assert t.itertools is itertools and t.logging is logging and t.defaultdict is collections.defaultdict
    for n in ("Any", "Dict", "List", "Optional", "Tuple", "Union", "cast"):
        assert getattr(t, n) is getattr(typing, n), n
    assert t.SciPyCodeGeneratorBase is SciPyCodeGeneratorBase and t.SemanticError is SemanticError
    assert t.TupleSetHelper is TupleSetHelper
    assert type(t.BIG_M_DEFAULT) is float and t.BIG_M_DEFAULT == 1000000.0
    assert type(t.BOOL_EPS) is float and t.BOOL_EPS == 1e-06
    assert t.logger is logging.getLogger("quillon.tamsworth")
    G, E = t.SciPyCSCCodeGenerator, t.ExpressionEvaluator
    assert G.__bases__ == (SciPyCodeGeneratorBase,) and E.__bases__ == (object,)
    assert G.__doc__ is None and E.__doc__ is None
    assert G.__annotations__ == {
        "_debug_ast": "Dict[str, Any]", "_comparison_truth_cache": "dict[Any, Any]",
        "_bool_subtree_cache": "dict[Any, Any]", "lower_bounds": "list[Any]", "upper_bounds": "list[Any]",
        "var_index_map": "dict[Any, Any]", "var_index_tuple_map": "dict[Any, Any]", "var_bounds": "list[Any]",
        "var_integrality": "list[Any]"}
    # the static methods work on the class; the two `sign` defaults differ in type
    assert isinstance(vars(G)["normalize_index"], staticmethod)
    assert isinstance(vars(E)["_extract_index_value"], staticmethod)
    assert repr(G._accumulate_objective_sum.__defaults__) == "(1.0,)"
    assert repr(G._accumulate_sum_to_dict.__defaults__) == "(1,)"
    assert G._add_variable.__defaults__ == (0.0, 1.0)


def _argument_for(param):
    """A value the parameter's annotation accepts."""
    text = str(param.annotation) if param.annotation is not param.empty else ""
    for marker, value in (("dict", {}), ("Dict", {}), ("list", []), ("List", []), ("tuple", ()), ("Tuple", ()),
                          ("str", "x"), ("bool", False), ("float", 0.0)):
        if text.startswith(marker) or text.startswith("Optional[" + marker):
            return value
    return None


@pytest.mark.parametrize("cls_name", ["SciPyCSCCodeGenerator", "ExpressionEvaluator"])
def test_every_method_is_callable_with_its_declared_signature(cls_name):
    # A method reading more arguments than its signature declares fails with
    # SystemError ("argument index ... out of range"); one whose signature
    # cannot bind its own arguments fails with a binding TypeError. Any other
    # outcome (an answer, or an error about the dummy values) is what the
    # signature allows.
    import inspect
    import warnings

    import quillon.tamsworth as t
    cls = getattr(t, cls_name)
    methods = [n for n, v in vars(cls).items() if callable(v) or isinstance(v, staticmethod)]
    assert len(methods) > 30
    for name in methods:
        gen = SciPyCSCCodeGenerator(model())
        owner = gen if cls is SciPyCSCCodeGenerator else t.ExpressionEvaluator(gen)
        fn = getattr(owner, name) if name != "__init__" else getattr(cls, name)
        params = list(inspect.signature(fn).parameters.values())
        args = [_argument_for(p) for p in params]
        if name == "__init__":
            args = [owner] + ([model()] if cls is SciPyCSCCodeGenerator else [gen])
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # dummy values make estimates fall back, with a warning
                fn(*args)
        except SystemError as e:
            raise AssertionError(f"{cls_name}.{name}: {e}")
        except TypeError as e:
            text = str(e)
            assert not any(w in text for w in ("positional argument", "missing", "unexpected keyword")), \
                f"{cls_name}.{name}: {text}"
        except Exception:
            pass


# ---------------------------------------------------------------------------
# Construction


def test_initial_state_and_absent_attributes():
    ast = model()
    g = SciPyCSCCodeGenerator(ast)
    assert g.ast is ast
    assert g.data_dict == {} and g.data is g.data_dict
    expected = {
        "scipy_code_lines": [], "indent_level": 0, "var_names": [], "var_indices": {}, "bounds": [], "c": [],
        "A_eq": [], "b_eq": [], "A_ub": [], "b_ub": [], "results_varname": "results",
        "_comparison_truth_cache": {}, "_bool_subtree_cache": {}, "lower_bounds": [], "upper_bounds": [],
        "var_index_map": {}, "var_index_tuple_map": {}, "var_bounds": [], "var_integrality": [],
    }
    for name, value in expected.items():
        assert getattr(g, name) == value and type(getattr(g, name)) is type(value), name
    assert g.obj_const_offset == 0.0 and type(g.obj_const_offset) is float
    # every container is a separate object, also across generators
    h = SciPyCSCCodeGenerator(model())
    containers = [getattr(x, n) for x in (g, h) for n, v in expected.items() if isinstance(v, (list, dict))]
    assert len({id(o) for o in containers}) == len(containers)
    for name in ("integrality", "tuple_types", "_collected_lbs", "_collected_ubs", "_allow_symbolic_bool",
                 "aux_created", "_impl_counter", "_expr_evaluator", "_debug_ast"):
        assert not hasattr(g, name), name
    # state lives in the instance dictionary
    assert "var_names" in vars(g) and "integrality" not in vars(g)


def test_data_is_a_shallow_copy_with_inline_parameters():
    values = [1, 2]
    data = {"a": values, "n": 7}
    ast = model(
        {"type": "parameter_inline", "name": "p", "value": 5},
        {"type": "parameter_inline", "name": "n", "value": 3},      # the data's 7 wins
        {"type": "parameter_inline", "name": "q", "value": 1},
        {"type": "parameter_inline", "name": "q", "value": 2},      # the first declaration wins
        {"type": "parameter_inline_indexed", "name": "r", "value": [1, 2]},
        {"type": "dvar", "name": "x"},
    )
    g = SciPyCSCCodeGenerator(ast, data)
    assert g.data_dict == {"a": values, "n": 7, "p": 5, "q": 1}
    assert g.data_dict["a"] is values
    assert data == {"a": values, "n": 7}
    assert g.data is g.data_dict and g.data_dict is not data
    # an empty dictionary is copied like any other
    empty = {}
    assert SciPyCSCCodeGenerator(model(), empty).data_dict is not empty


def test_construction_without_declarations_and_keyword_arguments():
    g = SciPyCSCCodeGenerator(data_dict={"a": 1}, ast={})
    assert g.data_dict == {"a": 1}


@pytest.mark.parametrize("decls, exc", [
    ([1], AttributeError),                                          # a declaration without get
    ([{"type": "parameter_inline", "value": 1}], KeyError),         # no name
    ([{"type": "parameter_inline", "name": "p"}], KeyError),        # no value while p is missing
    (5, TypeError),                                                 # not iterable
])
def test_construction_failures_from_declarations(decls, exc):
    with pytest.raises(exc):
        SciPyCSCCodeGenerator({"declarations": decls})


def test_inline_value_not_read_when_data_has_the_name():
    g = SciPyCSCCodeGenerator({"declarations": [{"type": "parameter_inline", "name": "p"}]}, {"p": 2})
    assert g.data_dict == {"p": 2}


@pytest.mark.parametrize("args, name", [
    ((DictSub(),), "ast"),
    (([],), "ast"),
    ((None,), "ast"),
    (({}, DictSub()), "data_dict"),
    (({}, []), "data_dict"),
])
def test_exact_type_checks_on_construction(args, name):
    with pytest.raises(TypeError, match=name):
        SciPyCSCCodeGenerator(*args)


def test_caller_logger_is_kept_untouched():
    import logging
    lg = logging.getLogger("quillon-test-caller")
    lg.setLevel(logging.WARNING)
    g = SciPyCSCCodeGenerator({}, logger=lg)
    assert g.logger is lg and lg.level == logging.WARNING and lg.handlers == []
    sentinel = object()
    assert SciPyCSCCodeGenerator({}, logger=sentinel).logger is sentinel


def test_default_instance_logger_in_a_fresh_process():
    r = run_python("""
        import logging
        from quillon.tamsworth import SciPyCSCCodeGenerator as G
        a = G({}); b = G({})
        lg = logging.getLogger('SciPyCSCCodeGenerator')
        assert a.logger is lg and b.logger is lg
        h = lg.handlers
        print(len(h), type(h[0]).__name__, h[0].level, h[0].formatter._fmt, lg.level == logging.INFO)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "1 StreamHandler 0 [%(levelname)s] %(name)s: %(message)s True"


def test_default_instance_logger_with_configured_root():
    r = run_python("""
        import logging
        logging.basicConfig()
        lg = logging.getLogger('SciPyCSCCodeGenerator')
        lg.setLevel(logging.ERROR)
        from quillon.tamsworth import SciPyCSCCodeGenerator as G
        G({})
        print(len(lg.handlers), lg.level == logging.INFO)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0 True"


# ---------------------------------------------------------------------------
# Line buffer


@pytest.mark.parametrize("level, line, stored", [
    (0, "x = 1", "x = 1"),
    (1, "", "    "),
    (2, "y", "        y"),
    (-3, "z", "z"),
    (True, "t", "    t"),
])
def test_add_code_line_indentation(level, line, stored):
    g = SciPyCSCCodeGenerator({})
    g.indent_level = level
    g._add_code_line(line)
    assert g.scipy_code_lines == [stored]


@pytest.mark.parametrize("line", [None, 3, StrSub("x"), b"x"])
def test_add_code_line_rejects_non_str(line):
    g = SciPyCSCCodeGenerator({})
    with pytest.raises(TypeError, match="line"):
        g._add_code_line(line)
    assert g.scipy_code_lines == []


def test_indent_that_cannot_multiply_appends_nothing():
    g = SciPyCSCCodeGenerator({})
    g.indent_level = 1.5
    with pytest.raises(TypeError):
        g._indent()
    with pytest.raises(TypeError):
        g._add_code_line("x")
    assert g.scipy_code_lines == []


def test_add_code_line_uses_the_instance_indent():
    g = SciPyCSCCodeGenerator({})
    g._indent = lambda: ">>"
    g._add_code_line("x")
    assert g.scipy_code_lines == [">>x"]


@pytest.mark.parametrize("line, stored", [
    ("# OPL: dvar x in a\nimport os", "# OPL: dvar x in a\\nimport os"),
    ("    # Symbolic objective: a\r\nb", "    # Symbolic objective: a\\r\\nb"),
    ("# nul\0here", "# nul\\x00here"),
    ("# name x\ud800 in a model", "# name x\\ud800 in a model"),    # a lone surrogate cannot compile
    ("# no break here", "# no break here"),
])
def test_comment_lines_cannot_end_early(line, stored):
    g = SciPyCSCCodeGenerator({})
    g._add_code_line(line)
    assert g.scipy_code_lines == [stored]
    compile(g.scipy_code_lines[0].strip(), "<line>", "exec")


# ---------------------------------------------------------------------------
# Error factories


@pytest.mark.parametrize("factory, args, text", [
    ("_not_found_error", ("range or set", "S"), "Not found: range or set 'S'"),
    ("_unsupported_type_error", ("nonlinear term", "variable * variable"),
     "Unsupported nonlinear term type: variable * variable"),
    ("_unsupported_operator_error", ("binop", "**"), "Unsupported operator in binop: **"),
    ("_unsupported_type_error", ("expr", None), "Unsupported expr type: None"),
    ("_unsupported_type_error", ("expr", int), "Unsupported expr type: <class 'int'>"),
    ("_not_found_error", (1.5, ("a", 1)), "Not found: 1.5 '('a', 1)'"),
])
def test_error_factories(factory, args, text):
    g = SciPyCSCCodeGenerator({})
    e1 = getattr(g, factory)(*args)
    e2 = getattr(g, factory)(*args)
    assert type(e1) is SemanticError and e1 is not e2
    assert e1.message == text and e1.lineno is None
    assert str(e1) == "Semantic Error: " + text == str(e2)


def test_error_factory_formatting_failure_propagates():
    class Bad:
        def __format__(self, spec):
            raise RuntimeError("no text")
    with pytest.raises(RuntimeError, match="no text"):
        SciPyCSCCodeGenerator({})._not_found_error("x", Bad())


# ---------------------------------------------------------------------------
# Declaration lookup


def test_find_decl_and_find_decls():
    d1 = {"type": "dvar", "name": "x"}
    d2 = {"type": "parameter_inline", "name": "x", "value": 1}
    d3 = {"type": "", "name": "y"}
    d4 = {"name": 5}
    g = SciPyCSCCodeGenerator(model(d1, d2, d3, {"type": "dvar"}, d4))
    assert g._find_decl("x") is d1
    assert g._find_decl("x", "parameter_inline") is d2
    assert g._find_decl("x", "set") is None
    assert g._find_decl("y", "") is d3 and g._find_decl("x", "") is None
    assert g._find_decl(5) is d4 and g._find_decl(5.0) is d4
    assert g._find_decl(5, "dvar") is None          # no type never matches a given kind
    found = g._find_decls("x")
    assert found == [d1, d2] and found[0] is d1 and found[1] is d2
    assert g._find_decls("x", "dvar") == [d1]
    assert g._find_decls("nothing") == []
    assert g._find_decls("y", "") == [d3]


def test_lookup_without_declarations_and_bad_arguments():
    g = SciPyCSCCodeGenerator({})
    with pytest.raises(KeyError):
        g._find_decl("x")
    assert g._find_decls("x") == []
    with pytest.raises(TypeError, match="name"):
        g._find_decls(5)
    with pytest.raises(TypeError, match="name"):
        g._find_decls(StrSub("x"))
    with pytest.raises(TypeError, match="decl_type"):
        g._find_decls("x", 1)


def test_lookup_meets_a_declaration_that_is_not_a_dictionary():
    g = SciPyCSCCodeGenerator({})
    g.ast = model({"type": "dvar", "name": "x"}, 7)
    assert g._find_decl("x")["name"] == "x"           # matched before reaching 7
    with pytest.raises(AttributeError):
        g._find_decl("y")
    with pytest.raises(AttributeError):
        g._find_decls("x")


def test_lookup_uses_the_declarations_name_on_the_left():
    seen = []

    class Name(str):
        def __eq__(self, other):
            seen.append(other)
            return False
        __hash__ = str.__hash__

    g = SciPyCSCCodeGenerator(model({"type": "dvar", "name": Name("x")}))
    assert g._find_decl("x") is None and seen == ["x"]
    # NaN never equals itself under ==
    nan = float("nan")
    g = SciPyCSCCodeGenerator(model({"type": "dvar", "name": nan}))
    assert g._find_decl(nan) is None


def test_returned_declaration_is_the_models_own():
    d = {"type": "dvar", "name": "x"}
    g = SciPyCSCCodeGenerator(model(d))
    g._find_decl("x")["var_type"] = "int"
    assert d["var_type"] == "int"


def test_declaration_lookup_follows_model_edits():
    # answers come from an index of the declarations; every edit of the model
    # must show in the next lookup exactly as a scan would see it
    decls = [{"type": "dvar", "name": "x"}, {"type": "parameter_inline", "name": "x", "value": 1},
             {"type": "set_declaration", "name": "S", "value": []}]
    g = SciPyCSCCodeGenerator({"declarations": decls})
    assert g._find_decl("x") is decls[0]
    assert g._find_decls("x", "parameter_inline") == [decls[1]]
    decls[0]["name"] = "y"                                   # renamed in place
    assert g._find_decl("x") is decls[1] and g._find_decl("y") is decls[0]
    decls.insert(0, {"type": "dvar", "name": "x"})            # a new first match
    assert g._find_decl("x") is decls[0]
    assert [d["type"] for d in g._find_decls("x")] == ["dvar", "parameter_inline"]
    decls[2]["type"] = "parameter_external"                  # kind changed in place
    assert g._find_decl("x", "parameter_inline") is None
    decls.append({"type": "dvar", "name": 7})                 # a non-text name: found as a scan finds it
    assert g._find_decl(7) is decls[-1] and g._find_decl(7.0) is decls[-1]
    decls.append("not a declaration")
    assert g._find_decl("S") is decls[3]                      # matched before the bad entry is reached
    with pytest.raises(AttributeError):
        g._find_decl("missing")


# ---------------------------------------------------------------------------
# Lifetime


class WeakDict(dict):
    """A dict that takes weak references."""


class WeakList(list):
    """A list that takes weak references."""


def test_deleting_the_generator_frees_its_model():
    import gc
    import weakref

    def model_and_data():
        decl = WeakDict(type="parameter_external_indexed", name="p",
                        dimensions=[{"type": "named_set_dimension", "name": "S"}])
        decls = [{"type": "typed_set_external", "name": "S"}, decl,
                 {"type": "dvar_indexed", "name": "x", "var_type": "float",
                  "dimensions": [{"type": "named_set_dimension", "name": "S"}]}]
        ast = {"declarations": decls, "constraints": [],
               "objective": {"type": "minimize", "expression": {"type": "number", "value": 0}}}
        data = {"S": WeakList(["a", "b"]), "p": WeakDict({"a": 1.0, ("b", 1): 2.0})}
        return ast, data, decl

    ast, data, decl = model_and_data()
    gen = SciPyCSCCodeGenerator(ast, data)
    gen.generate_code()
    # lookups that fill every cache: declarations by name, parenthesis-free
    # column names, tuple keys, set positions, inline declarations
    gen._find_decl("p")
    gen._lookup_var_or_param("p", ["a"], {}, True)
    gen._lookup_var_or_param("x", ["(a)"], {}, True)
    gen._lookup_var_or_param("q", [1], {}, True)
    # the caches key on plain lists and dicts; what they would keep alive shows
    # through the objects those hold
    refs = [weakref.ref(o) for o in (data["S"], data["p"], decl, gen)]
    del gen, ast, data, decl
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)
