"""Models that an older HiGHS (the one SciPy 1.10 ships) answered wrongly: the
solver the package depends on must answer them right with the call the script
makes, and with presolve off as well."""
import json
import os

import numpy as np
import pytest
import scipy
from scipy.optimize import linprog
from scipy.sparse import csr_matrix

HERE = os.path.dirname(os.path.abspath(__file__))


def _capital_budget():
    with open(os.path.join(HERE, "models", "milp_capital_budget.json"), encoding="utf-8") as f:
        d = json.load(f)
    n = len(d["c"])
    A_ub = csr_matrix((d["A_ub_data"], (d["A_ub_rows"], d["A_ub_cols"])), shape=(len(d["b_ub"]), n))
    A_eq = csr_matrix((d["A_eq_data"], (d["A_eq_rows"], d["A_eq_cols"])), shape=(len(d["b_eq"]), n))
    return d, A_ub, A_eq


def test_the_solver_is_current():
    major, minor = (int(p) for p in scipy.__version__.split(".")[:2])
    assert (major, minor) >= (1, 15)


# A capital-budgeting MILP: with presolve off, SciPy 1.10's HiGHS stopped 30 %
# short of the optimum and called the point optimal.
@pytest.mark.parametrize("options", [None, {"presolve": False}], ids=["as-emitted", "presolve-off"])
def test_capital_budget_reaches_its_optimum(options):
    d, A_ub, A_eq = _capital_budget()
    kw = {} if options is None else {"options": options}
    res = linprog(d["c"], A_ub=A_ub, b_ub=d["b_ub"], A_eq=A_eq if d["b_eq"] else None,
                  b_eq=d["b_eq"] or None, bounds=d["bounds"], integrality=d["integrality"], method="highs", **kw)
    assert res.status == 0
    assert res.fun == pytest.approx(d["optimum_min"], abs=1e-6)
    x = np.where(np.asarray(d["integrality"]) > 0, np.round(res.x), res.x)
    assert np.all(A_ub @ x <= np.asarray(d["b_ub"]) + 1e-6)
