"""The exported script's MIP under SciPy's HiGHS: a model on which that HiGHS,
from its presolved model, called a point 3 above the optimum optimal (its
bound proved at that point). The script solves a MIP again without presolve
and keeps the better answer; the optimum is CBC's on the same model."""
import contextlib
import io

import pytest

from quillon._frontend import compile_model
from support.opl_random import random_model

# a random model of the opl fuzz family (seed 1402, case 1350)
SUB = 1402 * 1_000_003 + 1350


def test_the_scripts_mip_reaches_the_optimum_its_presolve_missed():
    model, data, reference = random_model(SUB)
    status, optimum, _ = reference()
    assert status == "Optimal"
    _, code, _ = compile_model(model, data, model_name="m.mod", data_name="m.dat")
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, "<emitted script>", "exec"), ns)  # noqa: S102 - the script under test
    res = ns["results_container"]["scipy_output"]
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(optimum, abs=1e-6)
