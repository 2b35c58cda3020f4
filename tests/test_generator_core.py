"""Generator construction and state, the line buffer, the error factories and
declaration lookup."""
import pytest

from conftest import run_python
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
