"""Malformed models and data never crash the interpreter: every failure is a
Python exception."""
import ast
import os
import subprocess
import sys

import pytest

from conftest import PKG_ROOT

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("seed", [11, 12])
def test_mutated_models_raise_python_exceptions_only(seed):
    env = dict(os.environ, PYTHONPATH=PKG_ROOT)
    r = subprocess.run([sys.executable, os.path.join(HERE, "fuzz_models.py"), str(seed), "400"],
                       capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    last = r.stdout.strip().splitlines()[-1]
    assert last.startswith("outcomes: ")
    outcomes = ast.literal_eval(last[len("outcomes: "):])
    assert sum(outcomes.values()) == 400
    assert outcomes.get("ok", 0) > 0 and outcomes.get("SemanticError", 0) > 0
    assert "SystemError" not in outcomes
