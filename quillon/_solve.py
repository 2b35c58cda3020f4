"""solve(): a model file and its data file to the solver's results.

The front end compiles the OPL text into the generator's script, the script
runs in a fresh namespace with its printing captured (so a caller printing
JSON prints nothing else), and the results dictionary comes back with plain
Python values.
"""
import contextlib
import io
import logging
import math

from . import _frontend

logger = logging.getLogger("quillon.solve")

# Solver keys this build runs; "gurobi" is a known key that is not available.
AVAILABLE_SOLVERS = ("scipy",)
KNOWN_SOLVERS = ("scipy", "gurobi")


class SolveError(RuntimeError):
    """A model could not be solved: no script, a failing script or a solver error."""


def _read(path):
    return _frontend.read_source(path)


def check_solver(solver):
    if not isinstance(solver, str):
        raise TypeError(f"solver must be a str, not {type(solver).__name__}")
    if solver == "gurobi":
        raise SolveError("solver 'gurobi' is not available in this installation; use 'scipy' (HiGHS)")
    if solver not in AVAILABLE_SOLVERS:
        raise ValueError(f"unknown solver {solver!r}; available: 'scipy' (HiGHS)")


def plain(value):
    """Solver values (NumPy scalars and arrays) as plain JSON-friendly values."""
    if isinstance(value, dict):
        return {k if isinstance(k, (str, int, float, bool)) or k is None else str(k): plain(v)
                for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (str, bool)) or value is None:
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    item = getattr(value, "item", None)
    if callable(item):
        try:
            return plain(item())
        except (TypeError, ValueError):
            pass
    tolist = getattr(value, "tolist", None)
    if callable(tolist):
        return plain(tolist())
    return str(value)


def run_script(code):
    """Executes a generated script in a fresh namespace, its printing captured;
    returns its results dictionary (plain values). Raises SolveError when the
    script fails, leaves no results or reports the status ERROR."""
    if not isinstance(code, str):
        raise SolveError("the front end returned no script for this model")
    namespace = {"__name__": "__quillon_script__"}
    captured = io.StringIO()
    try:
        compiled = compile(code, "<quillon script>", "exec")
        with contextlib.redirect_stdout(captured):
            exec(compiled, namespace)
    except Exception as e:
        raise SolveError(f"the generated script failed: {type(e).__name__}: {e}") from None
    finally:
        if logger.isEnabledFor(logging.DEBUG) and captured.getvalue():
            logger.debug("script output:\n%s", captured.getvalue().rstrip())
    container = namespace.get("results_container")
    results = container.get("scipy_output") if isinstance(container, dict) else None
    if not isinstance(results, dict):
        raise SolveError("the generated script left no results")
    results = plain(results)
    if results.get("status") == "ERROR":
        raise SolveError(f"the solver reported ERROR: {results.get('message', '')}")
    objective = results.get("objective_value")
    if isinstance(objective, float) and math.isnan(objective):
        raise SolveError("the solver reported an objective value that is not a number")
    return results


def solve_texts(model_text, data_text=None, solver="scipy", model_name=None, data_name=None):
    """Compiles model and data text with the front end and solves the model;
    the front end's errors name `model_name` and `data_name` (file paths)."""
    check_solver(solver)
    names = {k: v for k, v in (("model_name", model_name), ("data_name", data_name)) if v is not None}
    _ast, code, _data = _frontend.compile_model(model_text, data_text, solver=solver, **names)
    return run_script(code)


def solve(model_path, data_path=None, solver="scipy"):
    """Solves the model in `model_path` with the data in `data_path` (None for a
    model without a data file) and returns the results dictionary: `status`,
    `objective_value`, `solution` (column name to value), `stats` and, when the
    solver did not succeed, `message`."""
    check_solver(solver)
    model_text = _read(model_path)
    data_text = _read(data_path) if data_path else None
    return solve_texts(model_text, data_text, solver=solver, model_name=model_path,
                       data_name=data_path if data_path else None)
