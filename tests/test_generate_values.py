"""The generation for a solve in process (`_frontend.generate(..., script=False)`)
writes none of the script's lines before the closing block. What it hands over
must be what generate_code hands over for the same model, to the last value:
the closing block's text, the column names, bounds and integrality, the
objective and both constraint matrices; its warnings and refusals the same.
The reference is generate_code on a second generator of the same text."""
import os
import warnings

import numpy as np
import pytest

from support.front import model_files

from quillon import _aside, _frontend, _solve
from quillon.tamsworth import _generate_values, _solver_inputs, _solver_script


def _files():
    return model_files("examples", os.path.join("tests", "models"), os.path.join("tests", "models", "opl"))


TEXTS = [
    # columns the constraint phase adds after the objective: `c` padded for them
    pytest.param("dvar float x; dvar boolean b; minimize x - 3 * b; subject to { b == 1 => x <= 2; x >= -3; }",
                 None, id="aux-columns"),
    pytest.param("dvar int x in 0..9; dvar int y in 0..9; maximize x + y; subject to { x != y; x + y <= 9; }",
                 None, id="not-equal"),
    pytest.param("int n = 3; minimize n * 2 + 1;", None, id="no-columns"),
    # data of every shape: numbers (not written), texts, nested lists, a set and its index
    pytest.param("{string} S = ...; float w[S] = ...; int m[1..2][1..2] = ...; string lab[1..2] = ...;\n"
                 "dvar float+ x[S]; minimize sum(s in S) w[s] * x[s] + m[1][2];\n"
                 "subject to { forall(s in S) x[s] >= m[2][1]; }",
                 'S = {"a", "b"}; w = [1.5, 2]; m = [[1, 2], [3, 4]]; lab = ["p", "q"];', id="data-shapes"),
    # sets of tuples: of plain values (not written), and with a text a literal must escape
    pytest.param("tuple R {string a; int b; float c;} {R} Rs = ...; {R} Qs = ...; dvar float+ x[Rs];\n"
                 "minimize sum(r in Rs) r.c * x[r] + card(Qs); subject to { forall(r in Rs) x[r] >= r.b; }",
                 'Rs = {<"p", 1, 2.5>, <q, 2, 0.5>}; Qs = {<"it\'s", 3, 1>, <"a\\\\b", 4, -0.0>};',
                 id="tuple-sets"),
    pytest.param("int big = ...; dvar float+ x; minimize x; subject to { x >= big; }",
                 "big = 123456789012345678901234567890;", id="int-beyond-64-bits"),
    # refusals and errors the phases raise
    pytest.param("dvar float x; minimize x / 0;", None, id="error-division"),
    pytest.param("float p = ...; dvar float+ x; minimize x; subject to { x >= p; }", "p = 1e400;",
                 id="error-overflow"),
]


def _made(model, data, script):
    """The hand-over, the warnings' texts and the error of one generation."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            gen, code = _frontend.generate(model, data, script=script)
        except Exception as e:  # noqa: BLE001 - the refusal is what is compared
            return None, [], f"{type(e).__name__}: {e}", None
    return gen, [str(w.message) for w in caught], None, code


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype \
            and np.array_equal(a, b, equal_nan=True)
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("model, data", list(_files()) + TEXTS)
def test_the_values_alone_are_what_the_script_hands_over(model, data):
    gen_full, warned_full, error_full, code = _made(model, data, True)
    gen_values, warned_values, error_values, none = _made(model, data, False)
    assert (error_values, warned_values) == (error_full, warned_full)
    if error_full is not None:
        return
    assert isinstance(code, str) and none is None
    for solver in ("scipy", "gurobi"):
        full, values = _solver_inputs(gen_full, solver), _solver_inputs(gen_values, solver)
        assert sorted(values) == sorted(full)
        differing = [k for k in full if not _same(full[k], values[k])]
        assert differing == []
        # the same arrays made without NumPy (the command's child), read back as arrays
        # (the kinds as the int32 array the block reads)
        buffered = _aside.arrays_in(_solver_inputs(gen_values, solver, True))
        kinds = full.get("integrality")
        if isinstance(kinds, list):
            full = dict(full, integrality=np.asarray(kinds, dtype=np.int32))
        assert [k for k in full if not _same(full[k], buffered[k])] == []


def test_no_script_is_made_from_the_values_alone():
    model = "dvar float+ x; dvar float+ y; maximize x + 2 * y; subject to { x + y <= 4; x - y >= -2; }"
    gen, code = _frontend.generate(model, None, script=False)
    assert code is None
    # nothing before the closing block: the data lines are not there
    assert not any(line.startswith(("c = ", "var_names = ", "A_ub_data = ")) for line in gen.scipy_code_lines)
    with pytest.raises(RuntimeError, match="values alone"):
        _solver_script(gen, "gurobi")
    # generate_code afterwards writes the script's lines again (a generator
    # run twice appends to its lines, so only the text of the second run is
    # asked for)
    code = gen.generate_code()
    assert isinstance(code, str) and "\nc = [-1.0, -2.0]\n" in code and "\nA_ub_data = " in code
    assert "\nc = [-1.0, -2.0]\n" in _solver_script(gen, "gurobi")


@pytest.mark.parametrize("bad", [None, 3, "text", object()])
def test_the_values_of_no_generator_are_an_error(bad):
    with pytest.raises((AttributeError, TypeError)):
        _generate_values(bad)
