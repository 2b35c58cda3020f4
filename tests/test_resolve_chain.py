"""The lookup chain: environment, variable columns, parameter data, inline
declarations, in that order; the not-found error; the instance override."""
import collections
import logging

import pytest

from support.model_builders import range_index
from quillon.pellbrook import SemanticError
from support.generators import make_gen

LOGGER = "quillon.tamsworth"


def test_environment_answers_unindexed_names_first():
    gen = make_gen(data={"i": 7.0}, columns=["i"])
    assert gen._lookup_var_or_param("i", None, {"i": 3}) == (False, 3, False)
    # with indices (also an empty list) the environment is not consulted
    assert gen._lookup_var_or_param("i", [], {"i": 3}) == (False, 7.0, False)
    gen2 = make_gen(data={"p": [10.0]})
    assert gen2._lookup_var_or_param("p", [1], {"p": 99}) == (False, 10.0, False)
    assert gen2._lookup_var_or_param("p", [], {"p": 99}) == (False, [10.0], False)


def test_variable_beats_parameter_and_env_none_equals_empty():
    gen = make_gen(data={"x": 5, "x_1": 4}, columns=["x", "x_1"])
    for env in (None, {}):
        assert gen._lookup_var_or_param("x", None, env) == (True, "x", False)
        assert gen._lookup_var_or_param("x", [1], env) == (True, "x_1", False)


def test_steps_run_in_order_and_semantic_errors_fall_through():
    gen = make_gen()
    calls = []

    def var(name, indices):
        calls.append("variable")
        return None

    def param(name, indices, env, flag):
        calls.append(("parameter", env, flag))
        raise SemanticError("no data")

    def inline(name, indices):
        calls.append("inline")
        return (False, 1.5, False)

    gen._resolve_variable, gen._resolve_parameter, gen._resolve_ast_parameter = var, param, inline
    assert gen._lookup_var_or_param("p", [1]) == (False, 1.5, False)
    assert calls == ["variable", ("parameter", {}, False), "inline"]


def test_other_errors_of_parameter_steps_propagate():
    gen = make_gen()
    gen._resolve_parameter = lambda *a: (_ for _ in ()).throw(ValueError("boom"))
    with pytest.raises(ValueError, match="boom"):
        gen._lookup_var_or_param("p")
    gen2 = make_gen()
    gen2._resolve_ast_parameter = lambda *a: (_ for _ in ()).throw(KeyError("k"))
    with pytest.raises(KeyError):
        gen2._lookup_var_or_param("p")


@pytest.mark.parametrize(
    "indices, text",
    [(None, "None"), ([1, 2], "[1, 2]")],
)
def test_not_found_logs_and_raises(caplog, indices, text):
    gen = make_gen()
    msg = f"Parameter or variable 'p' with indices {text} not found in environment."
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(SemanticError) as ei:
            gen._lookup_var_or_param("p", indices)
    assert str(ei.value) == "Semantic Error: " + msg
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["[resolve_param_value] SemanticError: " + msg]


def test_flag_gives_zero_triple_without_error_line(caplog):
    decls = [{"type": "parameter_inline_indexed", "name": "q", "dimensions": [range_index(1, 2)], "value": [5, 6]}]
    gen = make_gen(decls)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert gen._lookup_var_or_param("p", None, None, True) == (False, 0.0, False)
        # the data step already answers: the inline values are not consulted
        assert gen._lookup_var_or_param("q", [1], None, True) == (False, 0.0, False)
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert gen._lookup_var_or_param("q", [1]) == (False, 5.0, False)


def test_domain_error_passes_through_with_flag():
    decls = [{"type": "dvar_indexed", "name": "x", "dimensions": [range_index(1, 3)], "var_type": "float"}]
    gen = make_gen(decls, columns=["x_1", "x_2", "x_3"])
    for flag in (False, True):
        with pytest.raises(SemanticError, match=r"Index \[4\] for 'x' is out of declared domain \(4 not in \[1..3\]\)"):
            gen._lookup_var_or_param("x", [4], {}, flag)


def test_override_of_resolve_param_value_is_per_instance():
    gen, other = make_gen(), make_gen()
    saved = gen._resolve_param_value

    def all_zero(name, indices=None, env=None, default_zero_if_missing=False):
        return saved(name, indices, env, default_zero_if_missing=True)

    gen._resolve_param_value = all_zero
    try:
        assert gen._lookup_var_or_param("missing", [1, 2]) == (False, 0.0, False)
        with pytest.raises(SemanticError):
            other._lookup_var_or_param("missing")
    finally:
        gen._resolve_param_value = saved
    del gen._resolve_param_value
    with pytest.raises(SemanticError):
        gen._lookup_var_or_param("missing")


def test_override_answer_is_returned_unchanged():
    gen = make_gen()
    marker = (True, "col", True)
    gen._resolve_param_value = lambda *a: marker
    assert gen._lookup_var_or_param("anything") is marker


@pytest.mark.parametrize(
    "args",
    [
        ("p", (1,), None),
        ("p", None, collections.OrderedDict()),
        ("p", None, collections.defaultdict(int)),
        (1, None, None),
    ],
)
def test_argument_types_are_exact(args):
    gen = make_gen(data={"p": 1})
    for method in (gen._lookup_var_or_param, gen._resolve_param_value):
        with pytest.raises(TypeError):
            method(*args)


def test_keyword_flag_accepted():
    gen = make_gen()
    assert gen._resolve_param_value("p", None, None, default_zero_if_missing=1) == (False, 0.0, False)


def test_override_answer_must_be_a_tuple_or_none():
    gen = make_gen()
    gen._resolve_param_value = lambda *a: [False, 1.0, False]
    with pytest.raises(TypeError):
        gen._lookup_var_or_param("p")
    gen._resolve_param_value = lambda *a: None
    assert gen._lookup_var_or_param("p") is None
