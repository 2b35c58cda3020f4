"""generate_code: the header, the short-circuit, the final variable lines, the
solve block and the results dictionary, executed with SciPy."""
from fractions import Fraction

import pytest

from support.running import run_script
from support.model_builders import binop, name, num
from quillon.pellbrook import SemanticError
from quillon.tamsworth import SciPyCSCCodeGenerator

HEADER = [
    "import numpy as np",
    "import time",
    "from scipy.optimize import linprog",
    "from scipy.sparse import csr_matrix",
    "try:",
    "    results_container",
    "except NameError:",
    "    results_container = {}",
]


def solve_block(R="results", integrality=False):
    extra = ", integrality=None if _relaxed else integrality" if integrality else ""
    return [
        '',
        f'{R} = {{}}',
        'try:',
        '    try:',
        '        big_m_limits',
        '    except NameError:',
        '        big_m_limits = []',
        '    try:',
        '        solver_options',
        '    except NameError:',
        '        solver_options = {}',
        '    import warnings',
        '    from types import SimpleNamespace as _Verdict',
        '    def _solve(_c, _bnds, _options, _relaxed=False):',
        '        with warnings.catch_warnings():',
        "            warnings.filterwarnings('ignore', 'Unrecognized options')",
        f"            return linprog(_c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, bounds=_bnds, method='highs'{extra}, options=_options)",
        '    _bounds_arr = np.array(bounds, dtype=float).reshape(-1, 2)',
        '    def _inward(_arr, _mask):',
        '        _arr = np.array(_arr, dtype=float).reshape(-1, 2)',
        '        if _mask.any():',
        '            _lo, _up = _arr[_mask, 0], _arr[_mask, 1]',
        '            _arr[_mask, 0] = np.ceil(_lo - 1e-9 * np.maximum(1.0, np.abs(_lo)))',
        '            _arr[_mask, 1] = np.floor(_up + 1e-9 * np.maximum(1.0, np.abs(_up)))',
        '        return _arr',
        '    _int_cols = np.zeros(len(_bounds_arr), dtype=bool)',
        '    if integrality is not None and len(integrality) == len(_bounds_arr):',
        '        _int_cols = np.isin(np.asarray(integrality, dtype=float), (1.0, 3.0))',
        '    _bounds_arr = _inward(_bounds_arr, _int_cols)',
        "    with np.errstate(invalid='ignore'):",
        '        _crossed = [var_names[_j] for _j in np.flatnonzero(_int_cols & (_bounds_arr[:, 0] > _bounds_arr[:, 1]))]',
        '    _beyond = None',
        '    _c_big = np.flatnonzero(np.abs(np.asarray(c, dtype=float)) >= 1e18)',
        '    if len(_c_big):',
        '        _beyond = f\'the objective coefficient {float(c[_c_big[0]]) * (-1.0 if sense == "maximize" else 1.0):g} of variable {var_names[_c_big[0]]!r} is 1e18 or more in magnitude, more than HiGHS takes in the objective (its simplex fails there): scale the objective down\'',
        "    for _A_big, _b_big, _kind in ((A_ub, b_ub, 'inequality'), (A_eq, b_eq, 'equality')):",
        '        if _A_big is None or _b_big is None or len(_b_big) == 0:',
        '            continue',
        '        _A_big = csr_matrix(_A_big)',
        '        _k_big = np.flatnonzero(np.abs(np.asarray(_A_big.data)) >= 1e20)',
        '        if len(_k_big) and _beyond is None:',
        "            _row = int(np.searchsorted(np.asarray(_A_big.indptr), _k_big[0], side='right')) - 1",
        "            _beyond = f'the coefficient {float(_A_big.data[_k_big[0]]):g} of variable {var_names[int(_A_big.indices[_k_big[0]])]!r} in {_kind} row {_row} is 1e20 or more in magnitude, which the solver reads as infinite'",
        '        for _row in np.flatnonzero(np.abs(np.asarray(_b_big, dtype=float)) >= 1e20)[:5]:',
        "            warnings.warn(f'the right-hand side {float(_b_big[_row]):g} of {_kind} row {int(_row)} is 1e20 or more in magnitude: the solver takes it as infinite')",
        "    with np.errstate(invalid='ignore'):",
        '        for _j, _side in zip(*np.nonzero(np.isfinite(_bounds_arr) & (np.abs(_bounds_arr) >= 1e20))):',
        '            warnings.warn(f\'the {("lower", "upper")[_side]} bound {_bounds_arr[_j, _side]:g} of variable {var_names[_j]!r} is 1e20 or more in magnitude: the solver takes it as no bound\')',
        '    start_time = time.time()',
        '    if _crossed:',
        "        res = _Verdict(status=2, success=False, nit=0, x=None, fun=None, message='The problem is infeasible: integer column ' + ', '.join(repr(_n) for _n in _crossed) + ' has no integer value between its bounds.')",
        '    elif _beyond:',
        '        res = _Verdict(status=4, success=False, nit=0, x=None, fun=None, message=_beyond)',
        '    else:',
        '        res = _solve(c, _bounds_arr, solver_options)',
        '        if res.status == 4 or (res.status == 2 and solver_options):',
        '            _res_np = _solve(c, _bounds_arr, dict(solver_options, presolve=False))',
        '            if _res_np.status != res.status:',
        '                res = _res_np',
        "        if res.status == 4 and 'mip_feasibility_tolerance' in solver_options and 'unbounded or infeasible' not in str(res.message).lower():",
        '            _tol_mip = float(solver_options[\'mip_feasibility_tolerance\'])',
        '            while res.status == 4 and _tol_mip > 1e-09:',
        '                _tol_mip = max(1e-09, _tol_mip / 2)',
        '                res = _solve(c, _bounds_arr, dict(solver_options, mip_feasibility_tolerance=_tol_mip))',
        "        if res.status == 4 and 'unbounded or infeasible' in str(res.message).lower():",
        '            _res_feas = _solve(np.zeros(len(c)), _bounds_arr, dict(solver_options, presolve=False))',
        '            if _res_feas.status == 2:',
        "                res = _Verdict(status=2, success=False, nit=res.nit, x=None, fun=None, message='The problem is infeasible.')",
        '            elif _res_feas.status == 0:',
        "                res = _Verdict(status=3, success=False, nit=res.nit, x=None, fun=None, message='The problem is unbounded.')",
        '    end_time = time.time()',
        "    status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}",
        "    status_str = status_map.get(res.status, 'ERROR')",
        '    if res.success and res.status == 0:',
        '        _x_chk = np.array(res.x, dtype=float)',
        '        _int_mask = np.zeros(len(_x_chk), dtype=bool)',
        '        if integrality is not None and len(integrality) == len(_x_chk):',
        '            _int_mask = np.asarray(integrality, dtype=float) > 0',
        '        _x_chk[_int_mask] = np.round(_x_chk[_int_mask])',
        '        if _int_mask.any() and not _int_mask.all():',
        '            _fixed_bnds = np.array(_bounds_arr, dtype=float).reshape(-1, 2)',
        '            _fixed_bnds[_int_mask, 0] = _x_chk[_int_mask]',
        '            _fixed_bnds[_int_mask, 1] = _x_chk[_int_mask]',
        '            _res_lp = _solve(c, _fixed_bnds, {}, True)',
        '            _x_lp = _res_lp.x if _res_lp.status == 0 else None',
        '            if _x_lp is not None:',
        '                _c_lp = np.asarray(c, dtype=float)',
        '                _x_try = np.where(_int_mask, _x_chk, np.asarray(_x_lp, dtype=float))',
        '                if float(_c_lp @ _x_try) < float(_c_lp @ _x_chk) - 1e-9 * (1.0 + abs(float(_c_lp @ _x_chk))):',
        '                    _x_chk = _x_try',
        '        _x_chk += 0.0',
        '        _cont_abs = np.where(_int_mask, 0.0, np.abs(_x_chk))',
        '        _int_abs = np.where(_int_mask, np.abs(_x_chk), 0.0)',
        '        _rows_bad = 0',
        '        _worst = 0.0',
        '        for _A_chk, _b_chk, _eq_chk in ((A_ub, b_ub, False), (A_eq, b_eq, True)):',
        '            if _A_chk is None or _b_chk is None or len(_b_chk) == 0:',
        '                continue',
        '            _A_chk = csr_matrix(_A_chk)',
        '            _gap = _A_chk @ _x_chk - np.asarray(_b_chk, dtype=float)',
        '            if _eq_chk:',
        '                _gap = np.abs(_gap)',
        '            _tol = 1e-6 * (1.0 + abs(_A_chk) @ _cont_abs) + 1e-9 * (abs(_A_chk) @ _int_abs)',
        '            _bad = _gap > _tol',
        '            if _bad.any():',
        '                _rows_bad += int(np.count_nonzero(_bad))',
        '                _worst = max(_worst, float(_gap[_bad].max()))',
        '        _lims = _bounds_arr',
        '        for _lim, _low in ((_lims[:, 0], True), (_lims[:, 1], False)):',
        "            with np.errstate(invalid='ignore'):",
        '                _gap = (_lim - _x_chk[:len(_lim)]) if _low else (_x_chk[:len(_lim)] - _lim)',
        '                _bad = np.isfinite(_lim) & (_gap > 1e-6 * (1.0 + np.abs(_lim)))',
        '            if _bad.any():',
        '                _rows_bad += int(np.count_nonzero(_bad))',
        '                _worst = max(_worst, float(_gap[_bad].max()))',
        "        print('Optimal solution found:')",
        '        solution = {}',
        '        solution.update(zip(var_names, _x_chk.tolist()))',
        '        for i in np.flatnonzero(np.abs(_x_chk[:len(var_names)]) > 1e-8):',
        "            print(f'{var_names[i]}: {_x_chk[i]}')",
        '        objective_value = float(np.dot(c, _x_chk)) if _int_mask.any() else res.fun',
        "        if sense == 'maximize':",
        '            objective_value = -objective_value',
        '        objective_value += objective_offset',
        '        _c_chk = np.append(np.asarray(c, dtype=float), float(objective_offset))',
        '        if (np.isfinite(objective_value) and abs(objective_value) < 2.0 ** 52 and len(_c_chk) == len(_int_mask) + 1',
        '                and bool(np.all(_int_mask[_c_chk[:-1] != 0]))',
        '                and bool(np.all(np.abs(_c_chk - np.round(_c_chk)) <= 1e-14 * np.maximum(1.0, np.abs(_c_chk))))):',
        '            objective_value = float(round(objective_value))',
        '        objective_value = float(objective_value) + 0.0',
        '        if not np.isfinite(objective_value):',
        "            status_str = 'ERROR'",
        f"            {R}['message'] = 'the solver reported a non-finite objective value; objective coefficients of 1e20 or more are beyond its range'",
        "        print(f'Objective value: {objective_value}')",
        f"        {R}['solution'] = solution",
        f"        {R}['objective_value'] = objective_value",
        '        if _rows_bad:',
        "            status_str = 'ERROR'",
        f"            {R}['objective_value'] = None",
        f"            {R}['message'] = f'the solver\\'s point breaks {{_rows_bad}} row(s) or bound(s) of the model (largest violation {{_worst:.6g}}); give the variables of big-M rows finite bounds'",
        '        elif big_m_limits:',
        '            try:',
        '                big_m_names',
        '            except NameError:',
        '                big_m_names = {}',
        '            try:',
        '                big_m_half',
        '            except NameError:',
        '                big_m_half = [(_j, None if _lo_lim is None else _lo_lim / 2, None if _up_lim is None else _up_lim / 2) for _j, _lo_lim, _up_lim in big_m_limits]',
        '            _half_of = {}',
        '            for _j, _lo_lim, _up_lim in big_m_half:',
        '                _half_of[(_j, 0)], _half_of[(_j, 1)] = _lo_lim, _up_lim',
        '            _far = []',
        '            for _j, _lo_lim, _up_lim in big_m_limits:',
        '                for _side, _lim in ((0, _lo_lim), (1, _up_lim)):',
        '                    if _lim is None or _j in _far:',
        '                        continue',
        '                    _vals = []',
        '                    for _at in (_lim, _half_of.get((_j, _side))):',
        '                        _v_far = None',
        '                        if _at is not None:',
        '                            _bounds_far = _bounds_arr.copy()',
        '                            _bounds_far[_j] = [float(_at), float(_at) + 1.0] if _side == 0 else [float(_at) - 1.0, float(_at)]',
        '                            _bounds_far = _inward(_bounds_far, _int_cols)',
        '                            _res_far = _solve(c, _bounds_far, solver_options)',
        '                            _v_far = _res_far.fun if _res_far.success and _res_far.status == 0 else None',
        '                        _vals.append(_v_far)',
        '                    if _vals[0] is not None and (_vals[1] is None or _vals[0] < _vals[1] - 1e-6 * (1.0 + abs(_vals[1]))):',
        '                        _far.append(_j)',
        '            if _far:',
        "                status_str = 'ERROR'",
        f"                {R}['objective_value'] = None",
        f"                {R}['message'] = ', '.join(big_m_names.get(_j, 'variable ' + repr(var_names[_j])) for _j in _far) + ' has no finite bound, and the objective improves toward the limit its big-M rows assumed: the model may be unbounded; give it finite bounds'",
        f"        {R}['status'] = status_str",
        '        stats = {}',
        "        stats['status'] = res.status",
        "        stats['message'] = res.message",
        "        stats['nit'] = res.nit",
        "        stats['crossover_nit'] = getattr(res, 'crossover_nit', None)",
        "        stats['time'] = end_time - start_time",
        f"        {R}['stats'] = stats",
        '    else:',
        "        print('Optimization failed: ' + res.message)",
        f"        {R}['status'] = status_str",
        f"        {R}['message'] = res.message",
        "        if status_str == 'ERROR' and big_m_limits:",
        '            try:',
        '                big_m_names',
        '            except NameError:',
        '                big_m_names = {}',
        f"            {R}['message'] = res.message + '; ' + ', '.join(big_m_names.get(_j, 'variable ' + repr(var_names[_j])) for _j, _lo_lim, _up_lim in big_m_limits) + ' has no finite bound where its big-M rows assumed one: the model may be unbounded; give it finite bounds'",
        f"        {R}['objective_value'] = None",
        'except Exception as e:',
        f"    {R}['status'] = 'ERROR'",
        f"    {R}['message'] = str(e)",
        f"    {R}['objective_value'] = None",
        f"results_container['scipy_output'] = {R}",
        f"if __name__ == '__main__' and {R}.get('status') == 'ERROR':",
        f"    raise SystemExit('Error: ' + str({R}.get('message') or 'the solver reported ERROR'))",
    ]


def stub(var_names=(), bounds=(), integrality=(), c=(), offset=0.0, sense="minimize", A_ub=None, b_ub=(),
         A_eq=None, b_eq=(), objective=0, data_lines=()):
    """A generator whose four phases are replaced by instance attributes that
    leave the state and write the script lines the closing blocks rely on."""
    objective_node = {"type": "number", "value": objective}
    ast = {"declarations": [], "objective": {"type": sense, "expression": objective_node}, "constraints": []}
    g = SciPyCSCCodeGenerator(ast, {})
    calls = []

    def data(d):
        calls.append("data")
        assert d is g.data_dict
        for l in data_lines:
            g._add_code_line(l)
        g._add_code_line("# Data from .dat file")

    def variables():
        calls.append("variables")
        g._add_code_line("# Variable definitions")
        g.var_names = list(var_names)
        g.var_indices = {n: i for i, n in enumerate(var_names)}
        g.bounds = [list(b) for b in bounds]
        g.integrality = list(integrality)
        g._add_code_line("var_names = " + repr(g.var_names))
        g._add_code_line("bounds = " + repr(g.bounds))
        g._add_code_line("integrality = " + repr(g.integrality))

    def objective_phase():
        calls.append("objective")
        g._add_code_line("# Objective vector c")
        g.c = list(c)
        g.obj_const_offset = offset
        g._add_code_line("c = " + repr(g.c))
        g._add_code_line("objective_offset = " + repr(offset))

    def constraints():
        calls.append("constraints")
        g._add_code_line("# Constraints (sparse)")
        g.b_ub, g.b_eq = list(b_ub), list(b_eq)
        g._add_code_line("b_eq = " + repr(g.b_eq).replace("nan", "float('nan')"))
        g._add_code_line("b_ub = " + repr(g.b_ub))
        g._add_code_line("A_eq = " + repr(A_eq))
        g._add_code_line("A_ub = " + repr(A_ub))

    g._generate_data_declarations = data
    g._build_variables = variables
    g._build_objective = objective_phase
    g._build_constraints = constraints
    g.calls = calls
    return g


def closing(text, marker):
    lines = text.split("\n")
    return lines[lines.index(marker):]


# ---------------------------------------------------------------------------
# Header and phase order


def test_header_sense_and_phase_order():
    g = stub(["x"], [[0, None]], [0], [1.0], sense="maximize")
    lines = g.generate_code().split("\n")
    assert lines[:10] == HEADER + ["sense = 'maximize'", ""]
    assert lines[10:13] == ["# Data from .dat file", "", "# Build LP vectors/matrices"]
    assert g.calls == ["data", "variables", "objective", "constraints"]
    assert g.indent_level == 0


def test_sense_defaults_and_is_a_string_literal():
    g = stub(["x"], [[0, 1]], [0], [1.0])
    del g.ast["objective"]["type"]
    assert "sense = 'minimize'" in g.generate_code().split("\n")
    # model text in the objective type stays text
    g = stub(["x"], [[0, 1]], [0], [1.0], sense="max'\nimport os")
    text = g.generate_code()
    assert text.split("\n")[8] == "sense = \"max'\\nimport os\""
    ns = {}
    exec(compile("\n".join(text.split("\n")[8:9]), "<sense>", "exec"), ns)
    assert ns["sense"] == "max'\nimport os"
    # any text reads back as itself, a lone surrogate included
    for sense in ("max\ud800", "m\u00e4x", 5):
        g = stub(["x"], [[0, 1]], [0], [1.0], sense=sense)
        ns = {}
        exec(g.generate_code().split("\n")[8], ns)
        assert ns["sense"] == str(sense)


def test_missing_objective_fails_in_objective_phase_after_header():
    g = SciPyCSCCodeGenerator({"declarations": [], "constraints": []})
    g._generate_data_declarations = lambda d: None
    g._build_variables = lambda: setattr(g, "integrality", [])

    def objective():
        return g.ast["objective"]["type"]
    g._build_objective = objective
    with pytest.raises(KeyError):
        g.generate_code()
    assert g.scipy_code_lines[:10] == HEADER + ["sense = 'minimize'", ""]


def test_phase_error_propagates_unchanged():
    g = stub()
    err = SemanticError("bad model")

    def boom():
        raise err
    g._build_constraints = boom
    with pytest.raises(SemanticError) as e:
        g.generate_code()
    assert e.value is err


# ---------------------------------------------------------------------------
# Short-circuit


SHORT = "# No decision variables: short-circuit without linprog"


@pytest.mark.parametrize("b_eq, b_ub, feasible", [
    ([], [], True),
    ([1e-9, -1e-9, 0.0], [], True),
    ([], [-1e-9, 0.0, 5.0], True),
    ([2e-9], [], False),
    ([-2e-9], [], False),
    ([], [-2e-9], False),
    ([0.0], [-1.0], False),
    ([float("nan")], [], False),
])
def test_short_circuit_verdict(b_eq, b_ub, feasible):
    g = stub(b_eq=b_eq, b_ub=b_ub, objective=3)
    g._eval_expr = lambda expr, env: ({}, 3)
    text = g.generate_code()
    assert not text.endswith("\n")
    if feasible:
        middle = ["results['status'] = 'OPTIMAL'", "results['objective_value'] = 3.0"]
    else:
        middle = ["results['status'] = 'INFEASIBLE'", "results['objective_value'] = None"]
    lines = text.split("\n")
    assert lines[lines.index(SHORT) - 1:] == ["", SHORT, "results = {}"] + middle + [
        "results['solution'] = {}", "results_container['scipy_output'] = results"]
    out = run_script(text)
    assert set(out) == {"status", "objective_value", "solution"} and out["solution"] == {}
    assert out["status"] == ("OPTIMAL" if feasible else "INFEASIBLE")
    assert out["objective_value"] == (3.0 if feasible else None)
    assert type(out["objective_value"]) is (float if feasible else type(None))


@pytest.mark.parametrize("value, literal", [
    (12.5, "12.5"), (True, "1.0"), (1e-05, "1e-05"), (-0.0, "-0.0"), (10**20, "1e+20"),
    (Fraction(1, 2), "0.5"),
])
def test_short_circuit_objective_literal(value, literal):
    g = stub()
    seen = []

    def ev(expr, env):
        seen.append((expr, env))
        return ({}, value)
    g._eval_expr = ev
    text = g.generate_code()
    assert "results['objective_value'] = " + literal in text.split("\n")
    assert seen == [({"type": "number", "value": 0}, {})]
    out = run_script(text)
    assert repr(out["objective_value"]) == repr(float(value))


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan")])
def test_short_circuit_refuses_a_non_finite_objective(value):
    from quillon.pellbrook import SemanticError
    g = stub()
    g._eval_expr = lambda expr, env: ({}, value)
    with pytest.raises(SemanticError, match="not a finite number: " + str(value)):
        g.generate_code()


def test_short_circuit_uses_results_and_keeps_phase_lines():
    g = stub()
    g.results_varname = "out"
    g._eval_expr = lambda expr, env: ({}, 0)
    text = g.generate_code()
    assert "out = " not in text and "out[" not in text
    assert "var_names = []" in text.split("\n") and "integrality = []" in text.split("\n")


@pytest.mark.parametrize("value", ["(a) + (b)", "3", (1, 2), {"a": 1}, None])
def test_short_circuit_non_numeric_objective_is_an_error(value):
    # A model without columns whose objective is not a number has no true
    # optimum to report.
    g = stub()
    g._eval_expr = lambda expr, env: ({}, value)
    with pytest.raises(SemanticError, match="not a number"):
        g.generate_code()


def test_short_circuit_objective_failure():
    err = SemanticError("Parameter or variable 'p' with indices None not found in environment.")

    def ev(expr, env):
        raise err
    g = stub()
    g._eval_expr = ev
    with pytest.raises(SemanticError) as e:
        g.generate_code()
    assert e.value is err
    # infeasible: the value is not needed and the failure is discarded
    g = stub(b_ub=[-1.0])
    g._eval_expr = ev
    assert run_script(g.generate_code())["status"] == "INFEASIBLE"
    # errors outside the Exception family always propagate
    g = stub(b_ub=[-1.0])

    def interrupt(expr, env):
        raise KeyboardInterrupt
    g._eval_expr = interrupt
    with pytest.raises(KeyboardInterrupt):
        g.generate_code()


# ---------------------------------------------------------------------------
# Final variable lines


def test_final_lines_padding_and_filtering():
    data_lines = ["bounds = [3, 4]", "  var_names = 'indented'", "# bounds = comment stays", "xbounds = 1",
                  "bounds =", "integrality_x = 2"]
    g = stub(["x", "y_1", "_baux0"], [[0, None]], [0], [1.0, 0.0, 0.0], data_lines=data_lines)
    lines = g.generate_code().split("\n")
    assert "bounds = [3, 4]" not in lines and "  var_names = 'indented'" not in lines
    for kept in data_lines[2:]:
        assert kept in lines
    assert [l for l in lines if l.strip().startswith(("var_names = ", "bounds = ", "integrality = "))] == [
        "var_names = ['x', 'y_1', '_baux0']",
        "bounds = [[0, None], [0, 1], [0, 1]]",
        "integrality = [0, 1, 1]",
    ]
    i = lines.index("var_names = ['x', 'y_1', '_baux0']")
    assert lines[i - 1] == "A_ub = None"               # written after the constraint section
    # no big-M row assumed a limit for any column
    assert lines[i + 3] == "big_m_limits = []"
    assert lines[i + 4:] == solve_block(integrality=True)
    assert g.bounds == [[0, None], [0, 1], [0, 1]] and g.integrality == [0, 1, 1]
    assert g.bounds[1] is not g.bounds[2]
    assert type(g.scipy_code_lines) is list


def test_bounds_text_and_longer_lists():
    inf = float("inf")
    g = stub(["a", "b", "c", "d"], [], [0, 0, 0, 0, 1], [0.0] * 4)
    build = g._build_variables

    def variables():
        build()
        # longer than var_names, a tuple entry with a third item, non-finite bounds
        g.bounds = [[0, None], (0, 1, "ignored"), [None, None], [2.0, 10.0], [-inf, inf], [0.5, 1e-06]]
    g._build_variables = variables
    lines = g.generate_code().split("\n")
    assert "bounds = [[0, None], [0, 1], [None, None], [2.0, 10.0], [-float('inf'), float('inf')], [0.5, 1e-06]]" \
        in lines
    assert "integrality = [0, 0, 0, 0, 1]" in lines
    assert lines[-len(solve_block()):] == solve_block(integrality=True)


class Code:
    """A bound whose str() is code."""
    def __str__(self):
        return "__import__('os').getpid()"


class IntWithText(int):
    def __str__(self):
        return "__import__('os').getpid()"


@pytest.mark.parametrize("bound, where, text", [
    (Code(), "bounds", None), ("1", "bounds", "[[None, '1']]"), (IntWithText(3), "bounds", "[[None, 3]]"),
    (Code(), "integrality", None), (IntWithText(1), "integrality", "[1]"),
], ids=["code", "text", "int-subclass", "integrality-code", "integrality-int-subclass"])
def test_bound_values_only_reach_the_script_as_literals(bound, where, text):
    # a phase overridden on the instance may leave any object in the lists;
    # none of them may put code into the script
    g = stub(["x"], [[None, 0]], [0], [1.0])
    build = g._build_variables

    def variables():
        build()
        if where == "bounds":
            g.bounds = [[None, bound]]
        else:
            g.integrality = [bound]
    g._build_variables = variables
    if text is None:
        with pytest.raises(TypeError):
            g.generate_code()
    else:
        script = g.generate_code()
        assert f"{where} = {text}" in script.split("\n")
        assert "getpid" not in script


@pytest.mark.parametrize("integrality, with_argument", [([0, 0], False), ([0, 1], True), ([0, False], False)])
def test_linprog_forms(integrality, with_argument):
    g = stub(["x", "y"], [[0, 1], [0, 1]], integrality, [1.0, 1.0])
    lines = g.generate_code().split("\n")
    assert lines[-len(solve_block()):] == solve_block(integrality=with_argument)


def test_custom_results_varname():
    g = stub(["x"], [[0, 1]], [0], [1.0])
    g.results_varname = "my_results"
    lines = g.generate_code().split("\n")
    assert lines[-len(solve_block()):] == solve_block("my_results")
    assert run_script("\n".join(lines))["status"] == "OPTIMAL"


@pytest.mark.parametrize("name", [
    "a b", "x; import os", "", "1x", "class", 5,
    # names the script binds or calls: `sense = {}` would report the negated
    # optimum of a maximisation, the others break the solve block
    "sense", "time", "res", "solution", "stats", "e", "str", "print", "results_container", "objective_offset",
    "\uff53\uff45\uff4e\uff53\uff45",                                # full-width "sense" reads as sense
])
def test_results_varname_must_be_an_identifier_the_script_leaves_free(name):
    g = stub(["x"], [[0, 1]], [0], [1.0])
    g.results_varname = name
    with pytest.raises(ValueError, match="results_varname"):
        g.generate_code()
    # the short-circuit never names it
    g = stub()
    g.results_varname = name
    g._eval_expr = lambda expr, env: ({}, 0)
    assert run_script(g.generate_code())["status"] == "OPTIMAL"


# ---------------------------------------------------------------------------
# The solve block run with SciPy


def test_minimize_mixed_integer(capsys):
    # min x + 2y  s.t.  x + y >= 1.5,  y integer, x <= 1
    g = stub(["x", "y"], [[0, 1], [0, None]], [0, 1], [1.0, 2.0], A_ub=[[-1.0, -1.0]], b_ub=[-1.5])
    text = g.generate_code()
    out = run_script(text)
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(2.5)
    assert out["solution"] == pytest.approx({"x": 0.5, "y": 1.0})
    assert list(out["solution"]) == ["x", "y"]
    stats = out["stats"]
    assert set(stats) == {"status", "message", "nit", "crossover_nit", "time"}
    assert stats["status"] == 0 and isinstance(stats["message"], str) and stats["time"] >= 0
    assert set(out) == {"solution", "objective_value", "status", "stats"}
    printed = capsys.readouterr().out.split("\n")
    assert printed[0] == "Optimal solution found:" and printed[-2].startswith("Objective value: 2.5")


def test_maximize_with_offset_in_existing_container():
    # max 3x + 2y + 5  s.t.  x + y <= 4,  x <= 3   ->  16 at (3, 1)
    g = stub(["x", "y"], [[0, None], [0, None]], [0, 0], [-3.0, -2.0], offset=5.0, sense="maximize",
             A_ub=[[1.0, 1.0], [1.0, 0.0]], b_ub=[4.0, 3.0])
    text = g.generate_code()
    container = {"other": 1, "scipy_output": "old"}
    ns = {"results_container": container}
    out = run_script(text, ns)
    assert ns["results_container"] is container and container["other"] == 1
    assert out["objective_value"] == pytest.approx(16.0)
    assert out["solution"] == pytest.approx({"x": 3.0, "y": 1.0})
    assert ns["results"] is out
    # the same script in a fresh namespace
    assert run_script(text)["objective_value"] == pytest.approx(16.0)


def test_equality_rows_and_minimize_offset():
    # min x - y + 2  s.t.  x + y == 2 ;  y <= 1.5
    g = stub(["x", "y"], [[0, None], [0, 1.5]], [0, 0], [1.0, -1.0], offset=2.0, A_eq=[[1.0, 1.0]], b_eq=[2.0])
    out = run_script(g.generate_code())
    assert out["objective_value"] == pytest.approx(1.0)
    assert out["solution"] == pytest.approx({"x": 0.5, "y": 1.5})


@pytest.mark.parametrize("kwargs, status", [
    (dict(A_ub=[[1.0]], b_ub=[-1.0]), "INFEASIBLE"),
    (dict(c=[-1.0]), "UNBOUNDED"),
])
def test_solver_failure(kwargs, status, capsys):
    args = dict(var_names=["x"], bounds=[[0, None]], integrality=[0], c=[1.0])
    args.update(kwargs)
    out = run_script(stub(**args).generate_code())
    assert out["status"] == status and out["objective_value"] is None
    assert set(out) == {"status", "message", "objective_value"} and isinstance(out["message"], str)
    assert "Optimization failed: " in capsys.readouterr().out


def test_exception_in_solve_block():
    # a constraint row longer than the number of columns: linprog raises
    out = run_script(stub(["x"], [[0, 1]], [0], [1.0], A_ub=[[1.0, 1.0]], b_ub=[1.0]).generate_code())
    assert out["status"] == "ERROR" and out["objective_value"] is None and out["message"]
    assert set(out) == {"status", "message", "objective_value"}


def run_with_result(result, sense="minimize", offset=0.0):
    """Runs the emitted script of two columns with `linprog` replaced by a
    stand-in that returns `result` (a namespace of the solver's fields)."""
    from types import SimpleNamespace
    g = stub(["x", "y"], [[0, 1], [0, 1]], [0, 0], [1.0, 1.0], offset=offset, sense=sense)
    text = g.generate_code()
    assert "from scipy.optimize import linprog" in text
    calls = []

    def linprog(*args, **kwargs):
        calls.append(kwargs)
        return SimpleNamespace(**result)
    ns = {"linprog": linprog}
    out = run_script(text.replace("from scipy.optimize import linprog", "pass"), ns)
    # a failed solve (status 4) is asked once more, with presolve off
    assert len(calls) == (2 if result["status"] == 4 else 1) and calls[0]["method"] == "highs"
    assert [c["options"].get("presolve", True) for c in calls] == [True, False][:len(calls)]
    return out


SOLVED = dict(success=True, status=0, x=[1e-8, -2e-8], fun=-5.0, message="ok", nit=3, crossover_nit=0)


@pytest.mark.parametrize("sense, expected", [("maximize", 7.0), ("minimize", -3.0), ("Maximize", -3.0)])
def test_solved_branch_sign_offset_and_report(sense, expected, capsys):
    out = run_with_result(SOLVED, sense=sense, offset=2.0)
    assert out["objective_value"] == expected and out["status"] == "OPTIMAL"
    assert out["solution"] == {"x": 1e-8, "y": -2e-8}
    assert out["stats"] == {"status": 0, "message": "ok", "nit": 3, "crossover_nit": 0, "time": out["stats"]["time"]}
    printed = capsys.readouterr().out.splitlines()
    assert printed == ["Optimal solution found:", "y: -2e-08", f"Objective value: {expected}"]


@pytest.mark.parametrize("status, success, text", [
    (1, False, "ITERATION_LIMIT"), (2, False, "INFEASIBLE"), (3, False, "UNBOUNDED"), (4, False, "ERROR"),
    (-1, False, "ERROR"), (0, False, "OPTIMAL"), (1, True, "ITERATION_LIMIT"),
])
def test_unsolved_branch(status, success, text, capsys):
    out = run_with_result(dict(SOLVED, success=success, status=status, message="stopped"))
    assert out == {"status": text, "message": "stopped", "objective_value": None}
    assert capsys.readouterr().out.splitlines() == ["Optimization failed: stopped"]


def test_exception_after_solution_was_stored():
    result = dict(SOLVED)
    del result["nit"], result["crossover_nit"]
    out = run_with_result(result)
    assert out["solution"] == {"x": 1e-8, "y": -2e-8}
    assert out["status"] == "ERROR" and out["objective_value"] is None and "nit" in out["message"]
    assert "stats" not in out
    # a result without crossover_nit alone is fine
    result = dict(SOLVED)
    del result["crossover_nit"]
    assert run_with_result(result)["stats"]["crossover_nit"] is None


# ---------------------------------------------------------------------------
# With the real phases


def test_real_model_maximize_with_offset():
    ast = {
        "declarations": [{"type": "dvar", "name": "x", "var_type": "float+"},
                         {"type": "dvar", "name": "y", "var_type": "int+"}],
        "objective": {"type": "maximize",
                      "expression": binop("+", binop("+", binop("*", num(3), name("x")),
                                                     binop("*", num(2), name("y"))), num(5))},
        "constraints": [{"type": "constraint", "op": "<=", "left": binop("+", name("x"), name("y")),
                         "right": num(4.5)},
                        {"type": "constraint", "op": "<=", "left": name("x"), "right": num(3)}],
    }
    g = SciPyCSCCodeGenerator(ast, {})
    out = run_script(g.generate_code())
    # y integer: (3, 1) gives 16, (2.5, 2) gives 16.5
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(16.5)
    assert out["solution"] == pytest.approx({"x": 2.5, "y": 2.0})


def test_real_model_without_columns():
    ast = {"declarations": [], "objective": {"type": "minimize", "expression": num(3)}, "constraints": []}
    text = SciPyCSCCodeGenerator(ast, {}).generate_code()
    assert text.split("\n")[-3:-2] == ["results['objective_value'] = 3.0"]
    assert run_script(text) == {"status": "OPTIMAL", "objective_value": 3.0, "solution": {}}
