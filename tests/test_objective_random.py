"""Random objective-only models whose optimum is known in closed form (see
tests/support/random_models.py): sums over sets of texts (number-like texts
among them), over ranges with bounds in every accepted form and over sets of
tuples; dependent ranges and filters; list, dictionary, key/value and sparse
data; scalar and inline parameters; products and quotients by constants,
unary minus and parentheses at any depth; both senses. The generated script
must report exactly the closed-form optimum."""
import contextlib
import io

import pytest

from support.running import generate, run_script
from support.random_models import closed_form


@pytest.mark.parametrize("seed", range(60))
def test_random_objective_optimum(seed):
    ast, data, expected = closed_form(seed)
    _, script = generate(ast, data)
    with contextlib.redirect_stdout(io.StringIO()):
        result = run_script(script)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected, rel=1e-9, abs=1e-6)
