"""HiGHS in process, through highspy: the solve the closing block asks of
`linprog`, made from the generator's typed buffers.

The closing block (the same text the exported script runs) calls
`linprog(c, A_ub=..., b_ub=..., A_eq=..., b_eq=..., bounds=..., method='highs',
integrality=..., options=...)` and reads `status`, `success`, `message`, `x`,
`fun` and `nit` from the answer, with SciPy's status codes (0 optimal, 1 a
limit, 2 infeasible, 3 unbounded, 4 anything else). In process that name is
`linprog` below: the rows go to HiGHS as one row-wise matrix (the inequality
rows, then the equality rows) without SciPy, and the answer comes back in
that form. The HiGHS SciPy bundles has answered wrongly where the current one
does not (a fractional bound on an integer column); highspy's HiGHS is the
one the package depends on.

While a terminal shows the run's progress (`_terminal.solver_progress`),
`_Watch` follows HiGHS's callbacks and condenses them into one short text;
otherwise HiGHS runs without callbacks or logging, as it always did.

`CSR` is the matrix the hand-over gives the block in place of SciPy's
`csr_matrix`: the products and the absolute value the block's check of the
point uses, in NumPy.
"""
import re
import threading
import time

import numpy as np

try:  # the core class: highspy's Highs prints a banner on standard output when made
    from highspy._core import _Highs as HighsCore
except ImportError:  # pragma: no cover - a highspy without the core module
    from highspy import Highs as HighsCore
import highspy

from . import _terminal
from ._interrupt import stoppable


_INF = highspy.kHighsInf

_MS = highspy.HighsModelStatus
# SciPy's status codes and texts for HiGHS's model statuses
_STATUS = {
    _MS.kOptimal: (0, "Optimization terminated successfully."),
    _MS.kInfeasible: (2, "The problem is infeasible."),
    _MS.kUnbounded: (3, "The problem is unbounded."),
    _MS.kUnboundedOrInfeasible: (4, "The problem is unbounded or infeasible."),
    _MS.kIterationLimit: (1, "Iteration limit reached."),
    _MS.kTimeLimit: (1, "Time limit reached."),
    _MS.kSolutionLimit: (1, "Solution limit reached."),
    _MS.kInterrupt: (1, "The solve was interrupted."),
}

# The options the closing block passes, as HiGHS names and types them: the
# settings table's (time limit, gaps, threads, seed: their HiGHS names) and
# the block's own
_BLOCK_OPTIONS = {
    "mip_feasibility_tolerance": float,
    "presolve": lambda v: v if isinstance(v, str) else ("on" if v else "off"),
}


# HiGHS runs on one scheduler per process, made with the `threads` of the first run; a run asking for
# another number of threads fails ("Not Set") until the scheduler is made again. The threads it was made with
# (None before the first run).
_scheduler_threads = None


def scheduler_for(h):
    """Makes the process's HiGHS scheduler again where `h` asks for other threads than it was made with."""
    global _scheduler_threads
    threads = _option(h, "threads")
    if _scheduler_threads is not None and threads != _scheduler_threads:
        HighsCore.resetGlobalScheduler(True)
    _scheduler_threads = threads


def settings_options():
    from .tamsworth import SETTINGS

    table = {s.options["scipy"]: (int if s.kind == "int" else float) for s in SETTINGS if "scipy" in s.options}
    return {**table, **_BLOCK_OPTIONS}


class CSR:
    """A sparse matrix in compressed rows: (data, indices, indptr, shape)."""

    __slots__ = ("data", "indices", "indptr", "shape")

    def __init__(self, data, indices, indptr, shape):
        self.data, self.indices, self.indptr, self.shape = data, indices, indptr, tuple(shape)

    def __matmul__(self, v):
        # one pass over the entries in the generator's module: the check of the
        # point multiplies the matrix and its absolute value by a vector
        from .tamsworth import _rows_times

        if len(self.indptr) != self.shape[0] + 1:
            raise ValueError(f"the matrix has {len(self.indptr) - 1} row starts for {self.shape[0]} rows")
        return _rows_times(np.ascontiguousarray(self.data, dtype=float), _index_array(self.indices),
                           _index_array(self.indptr), np.ascontiguousarray(v, dtype=float))

    def __abs__(self):
        return CSR(np.abs(self.data), self.indices, self.indptr, self.shape)


def _index_array(values):
    # other widths of integers are widened; anything else is refused by the product
    values = np.ascontiguousarray(values)
    return values.astype(np.int64) if values.dtype.kind in "iu" and values.dtype not in (np.int32, np.int64) else values


def as_csr(matrix, shape=None):
    """The block's `csr_matrix(A)`: a CSR as it is, or one made of its parts
    `(data, indices, indptr)` and `shape`, as SciPy's csr_matrix takes them."""
    if isinstance(matrix, CSR):
        return matrix
    if isinstance(matrix, tuple) and len(matrix) == 3 and shape is not None:
        data, indices, indptr = matrix
        return CSR(np.asarray(data, dtype=float), np.asarray(indices), np.asarray(indptr), shape)
    raise TypeError("the in-process solve hands its matrices over as CSR")


class Result:
    """linprog's answer: status, success, message, x, fun, nit; an LP's optimum
    also row_dual and col_dual (HiGHS's, for its minimised objective). The
    duals are read from HiGHS's solution (`duals_of`) when first asked for:
    a solve whose caller reads no dual does not turn a million of them into
    arrays."""

    def __init__(self, duals_of=None, **fields):
        self.__dict__.update(fields)
        if duals_of is not None:
            self.__dict__["_duals_of"] = duals_of

    def __getattr__(self, name):
        solution = self.__dict__.get("_duals_of") if name in ("row_dual", "col_dual") else None
        if solution is None:
            raise AttributeError(name)
        self.row_dual = np.array(solution.row_dual, dtype=float)
        self.col_dual = np.array(solution.col_dual, dtype=float)
        del self.__dict__["_duals_of"]
        return self.__dict__[name]

    def __repr__(self):
        if "_duals_of" in self.__dict__:
            self.row_dual  # noqa: B018 - read, so that the text shows them
        return "Result(" + ", ".join(f"{k}={v!r}" for k, v in self.__dict__.items()) + ")"


def column_bounds(bounds, n):
    lims = np.asarray(bounds, dtype=float).reshape(-1, 2)
    if len(lims) != n:
        raise ValueError(f"bounds has {len(lims)} entries for {n} columns")
    lower = np.where(np.isnan(lims[:, 0]), -_INF, lims[:, 0])
    upper = np.where(np.isnan(lims[:, 1]), _INF, lims[:, 1])
    return np.ascontiguousarray(lower), np.ascontiguousarray(upper)


def _without_implied(A, b, col_lower, col_upper):
    """`A x <= b` without its rows of one entry `a x_j <= b` that the column's
    bounds already imply (a * upper <= b for a > 0, a * lower <= b for a < 0,
    compared exactly): the model's range declarations and single-column rows,
    which the generator also wrote as the columns' bounds. The solver gets the
    same feasible set with fewer rows; the block still checks every row."""
    indptr = np.asarray(A.indptr)
    counts = np.diff(indptr)
    single = np.flatnonzero(counts == 1)
    if not len(single):
        return A, b
    data, indices = np.asarray(A.data, dtype=float), np.asarray(A.indices)
    a = data[indptr[single]]
    j = indices[indptr[single]]
    with np.errstate(invalid="ignore", over="ignore"):
        worst = np.where(a > 0, a * col_upper[j], a * col_lower[j])
        implied = np.isfinite(worst) & (worst <= b[single])
    if not implied.any():
        return A, b
    keep = np.ones(len(b), dtype=bool)
    keep[single[implied]] = False
    entries = np.repeat(keep, counts)
    kept = CSR(data[entries], indices[entries], np.concatenate(([0], np.cumsum(counts[keep]))),
               (int(keep.sum()), A.shape[1]))
    return kept, b[keep]


def stacked(A_ub, b_ub, A_eq, b_eq, n, col_lower=None, col_upper=None):
    """The rows as one CSR with their lower and upper sides (the inequality
    rows the columns' bounds imply left out, when the bounds are given)."""
    parts, lower, upper = [], [], []
    for A, b, eq in ((A_ub, b_ub, False), (A_eq, b_eq, True)):
        if A is None or b is None or len(b) == 0:
            continue
        b = np.asarray(b, dtype=float)
        if not eq and col_lower is not None:
            A, b = _without_implied(A, b, col_lower, col_upper)
            if len(b) == 0:
                continue
        parts.append(A)
        upper.append(b)
        lower.append(b if eq else np.full(len(b), -_INF))
    if not parts:
        return 0, np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0), np.zeros(0), np.zeros(0)
    one = parts[0] if len(parts) == 1 else None
    if one is not None and len(one.indptr) and int(one.indptr[-1]) == len(one.data):
        # one matrix: its own arrays, which HiGHS copies
        start, index, value = np.asarray(one.indptr), np.asarray(one.indices), np.asarray(one.data, dtype=float)
        offset = len(value)
    else:
        starts, offset = [], 0
        for A in parts:
            starts.append(np.asarray(A.indptr[:-1], dtype=np.int64) + offset)
            offset += len(A.data)
        start = np.concatenate(starts + [np.array([offset])])
        index = np.concatenate([np.asarray(A.indices) for A in parts])
        value = np.concatenate([np.asarray(A.data, dtype=float) for A in parts])
    if offset >= 2**31 - 1:
        raise ValueError("the model has more nonzeros than HiGHS's matrix takes (2**31 - 1)")
    return (len(start) - 1, start.astype(np.int32, copy=False), index.astype(np.int32, copy=False),
            np.ascontiguousarray(value),
            np.concatenate(lower), np.concatenate(upper))


_CB = highspy.cb.HighsCallbackType
_LOG = int(_CB.kCallbackLogging)
_SIMPLEX = int(_CB.kCallbackSimplexInterrupt)
_IPM = int(_CB.kCallbackIpmInterrupt)
_MIP = (int(_CB.kCallbackMipInterrupt), int(_CB.kCallbackMipLogging), int(_CB.kCallbackMipImprovingSolution))
_USER_SOLUTION = int(_CB.kCallbackMipUserSolution)
_IMPROVING = int(_CB.kCallbackMipImprovingSolution)
# the callback through which a MIP's run is asked to stop without a terminal to tell
_STOPS = (_CB.kCallbackMipInterrupt,)
_WATCHED = (_CB.kCallbackLogging, _CB.kCallbackSimplexInterrupt, _CB.kCallbackIpmInterrupt,
            _CB.kCallbackMipInterrupt, _CB.kCallbackMipLogging, _CB.kCallbackMipImprovingSolution)
# what the log's lines say HiGHS has started on
_STAGES = ((re.compile(r"Presolving model"), "presolve"),
           (re.compile(r"Solving MIP model"), "branch and bound"),
           (re.compile(r"Using (dual|primal) simplex solver"), r"\1 simplex"),
           (re.compile(r"IPX model has|Interior point solve"), "interior point"),
           (re.compile(r"Crossover"), "crossover"))
# a line of the simplex log: iterations, objective, then the infeasibilities
_SIMPLEX_LINE = re.compile(r"\s*(\d+)\s+([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s+(?:Pr|Du):")


def _number(value):
    return f"{value:.7g}"


class _Watch:
    """HiGHS's own progress, condensed for a terminal's progress line: for a
    MIP the nodes, the best solution, the best bound and the gap; for an LP
    the stage, the iterations and the last objective of the simplex log.
    Values of the objective are the model's (`objective` = (sign, constant)
    turns HiGHS's minimised value back into them). The callbacks only store
    numbers; the text is made when the line is drawn. Nothing here raises
    into HiGHS: an exception through its C++ frames leaves its state broken
    (the process later aborts in the allocator). So a watched run is one a
    cancel asks to stop (`stop`, see `_interrupt.stoppable`) rather than one a
    KeyboardInterrupt is raised in: HiGHS is told at its next interrupt
    callback, and `linprog` raises KeyboardInterrupt once it has returned."""

    def __init__(self, tell, objective=None, start=None, mip=False):
        self.tell = tell
        # a MIP's log is read whatever is shown: what its presolve did and whether its search restarted decide
        # whether its answer needs the check without presolve (`_presolve_idle`)
        self.read_mip_log = mip
        self.logged = False  # whether the run's log reached the callback
        self.not_reduced = False  # its presolve's line says it reduced nothing
        self.restarted = False  # its search restarted (a presolve of the model again)
        self.sign, self.offset = objective if objective else (1.0, 0.0)
        # a MIP's start (a point of the model's columns), handed to HiGHS at its first call for a user's
        # solution (see `answer`), and whether it has been
        self.start = None if start is None else np.ascontiguousarray(start, dtype=float)
        self.handed = False
        self.stage = None
        self.iterations = None
        self.objective = None  # the iteration the log gave it at, and the value
        self.mip = None  # nodes, best, bound, gap
        self.phase = None  # what a run after the first is for (its line says so)
        self.cancelled = False

    def watch(self, h):
        """Sets the callbacks on `h` (its log kept off the console); False
        when HiGHS refuses them (HiGHS then solves unwatched). Without a
        terminal to tell (`tell` None) only the interrupt callbacks are set,
        through which a cancel stops the run."""
        # the log's text reaches the callback only with output on; PDLP writes
        # to standard output whatever the options say, so it runs without it
        try:
            if h.setCallback(self, None) == highspy.HighsStatus.kError:
                return False
            log = (self.tell is not None or self.read_mip_log) and str(_option(h, "solver")) != "pdlp"
            for kind in _WATCHED if self.tell is not None else _STOPS + (_CB.kCallbackLogging,):
                if log or kind != _CB.kCallbackLogging:
                    h.startCallback(kind)
            if self.start is not None:
                h.startCallback(_CB.kCallbackMipUserSolution)
            if log and not _option(h, "output_flag"):  # a log asked for stays where it was going
                h.setOptionValue("log_to_console", False)
                h.setOptionValue("output_flag", True)
            self.logged = log
        except Exception:  # a highspy without these: nothing shown (callbacks it took only store numbers)
            h.setOptionValue("output_flag", False)
            return False
        if self.tell is not None:
            self.tell(self.text)
        return True

    def __call__(self, kind, message, out, inp, user):
        try:
            if self.cancelled:
                inp.user_interrupt = True
                return
            kind = int(kind)
            if kind == _USER_SOLUTION:
                if self.start is not None and not self.handed:
                    self.handed = True
                    inp.setSolution(self.start)
            elif kind in _MIP:
                if out.mip_node_count >= 0:
                    self.mip = (out.mip_node_count, out.mip_primal_bound, out.mip_dual_bound, out.mip_gap)
            elif kind == _SIMPLEX:
                self.iterations = out.simplex_iteration_count
            elif kind == _IPM:
                self.iterations = out.ipm_iteration_count
            elif kind == _LOG and message:
                self._read(message)
        except Exception:  # noqa: S110 - the display never disturbs the solve
            pass

    def stop(self):
        """Asks HiGHS to stop (from another thread)."""
        self.cancelled = True

    def _read(self, message):
        if "Presolve reductions" in message and "Not reduced" in message:
            self.not_reduced = True
        elif "restart" in message:
            self.restarted = True
        line = _SIMPLEX_LINE.match(message)
        if line:
            self.iterations = int(line[1])
            if self.iterations > 0:  # the first line's objective is the starting basis's
                self.objective = (self.iterations, float(line[2]))
            return
        for pattern, stage in _STAGES:
            found = pattern.search(message)
            if found:
                self.stage = found.expand(stage)
                return

    def _shown(self, value):
        return _number(self.sign * value + self.offset)

    def text(self):
        """The line's text now: `HiGHS: NODES, BEST, BOUND, GAP` for a MIP
        in its tree, `HiGHS STAGE: ITERATIONS, OBJECTIVE` before it or for an
        LP; `HiGHS, PHASE...` in a run after the first (see `_solved_again`)."""
        if self.mip is not None:  # the nodes tell the stage
            nodes, best, bound, gap = self.mip
            parts = [f"{nodes} nodes"]
            parts.append(f"best {self._shown(best)}" if abs(best) < _INF else "no solution yet")
            if abs(bound) < _INF:
                parts.append(f"bound {self._shown(bound)}")
            if 0 <= gap < _INF and abs(best) < _INF:
                parts.append(f"gap {100 * gap:.2f}%")
            return "HiGHS" + (f", {self.phase}" if self.phase else "") + ": " + ", ".join(parts)
        head = "HiGHS" + (f", {self.phase}" if self.phase else "") + (f" {self.stage}" if self.stage else "")
        parts = []
        if self.iterations is not None and self.iterations >= 0:
            parts.append(f"{self.iterations} iterations")
        if self.objective is not None:  # the log has it only every few seconds
            at, value = self.objective
            parts.append(f"objective {self._shown(value)}" + (f" at iteration {at}" if at != self.iterations else ""))
        return head + (": " + ", ".join(parts) if parts else "")


def _hessian(hessian, n):
    """The lower triangle (rows, cols, values) as HiGHS's triangular Hessian:
    column-wise, each column's entries on and below the diagonal."""
    rows, cols, vals = (np.asarray(p) for p in hessian)
    order = np.lexsort((rows, cols))
    rows, cols, vals = rows[order], cols[order], np.ascontiguousarray(vals[order], dtype=float)
    start = np.zeros(n + 1, dtype=np.int32)
    np.add.at(start, cols.astype(np.int64) + 1, 1)
    return np.cumsum(start, dtype=np.int32), np.ascontiguousarray(rows, dtype=np.int32), vals


def _unbounded_direction(c, hessian, lower, upper, m, start, index, value, row_lower, row_upper):
    """Whether the convex QP min c @ x + x @ H @ x / 2 over the rows and bounds
    improves without end: a direction d of the rows' and bounds' recession
    cone with H d = 0 and c @ d < 0 (along it the objective falls linearly),
    looked for by an LP over d in [-1, 1]. HiGHS's QP solver has answered
    such a model "optimal" at a point 1e8 out."""
    n = len(c)
    d_lower = np.where(np.isfinite(lower) & (lower > -_INF), 0.0, -1.0)
    d_upper = np.where(np.isfinite(upper) & (upper < _INF), 0.0, 1.0)
    if not ((d_lower < 0) | (d_upper > 0)).any():
        return False
    # the rows of A (their finite sides at 0), then H's rows (= 0) over the whole symmetric matrix
    rows, cols, vals = (np.asarray(p) for p in hessian)
    off = rows != cols
    h_rows = np.concatenate([rows, cols[off]])
    h_cols = np.concatenate([cols, rows[off]])
    h_vals = np.concatenate([np.asarray(vals, dtype=float), np.asarray(vals, dtype=float)[off]])
    used = np.unique(h_rows)
    order = np.lexsort((h_cols, h_rows))
    h_rows, h_cols, h_vals = h_rows[order], h_cols[order], h_vals[order]
    h_start = np.searchsorted(h_rows, used).astype(np.int64)
    a_start = np.asarray(start[:m], dtype=np.int64)
    all_start = np.concatenate([a_start, h_start + len(value), [len(value) + len(h_vals)]]).astype(np.int32)
    all_index = np.concatenate([np.asarray(index, dtype=np.int32), h_cols.astype(np.int32)])
    all_value = np.concatenate([np.asarray(value, dtype=float), h_vals])
    r_lower = np.concatenate([np.where(np.asarray(row_lower) > -_INF, 0.0, -_INF), np.zeros(len(used))])
    r_upper = np.concatenate([np.where(np.asarray(row_upper) < _INF, 0.0, _INF), np.zeros(len(used))])
    h = HighsCore()
    h.setOptionValue("output_flag", False)
    status = h.passModel(n, m + len(used), len(all_value), int(highspy.MatrixFormat.kRowwise),
                         int(highspy.ObjSense.kMinimize), 0.0, np.ascontiguousarray(c, dtype=float),
                         np.ascontiguousarray(d_lower), np.ascontiguousarray(d_upper),
                         np.ascontiguousarray(r_lower), np.ascontiguousarray(r_upper),
                         all_start, all_index, all_value, np.zeros(n, dtype=np.int32))
    if status == highspy.HighsStatus.kError:
        return False
    h.run()
    if h.getModelStatus() != _MS.kOptimal:
        return False
    return float(h.getInfo().objective_function_value) < -1e-6 * max(1.0, float(np.abs(c).max(initial=0.0)))


def _folded(lower, upper, rows):
    """The rows with one coefficient (the generator states many bounds so) as
    the column's bounds, and the other rows: HiGHS's QP solver has cycled
    without end on a model whose bounds were such rows, and solved it at once
    with them as bounds. None when two sides cross (no point)."""
    m, start, index, value, row_lower, row_upper = rows
    lower, upper = lower.copy(), upper.copy()
    counts = np.diff(np.asarray(start, dtype=np.int64))
    single = np.flatnonzero((counts == 1) & (np.asarray(value)[np.minimum(start[:-1], max(len(value) - 1, 0))] != 0)
                            if len(value) else np.zeros(0, dtype=np.int64))
    for r in single:
        k = int(start[r])
        j, a = int(index[k]), float(value[k])
        lo, up = float(row_lower[r]), float(row_upper[r])
        lo, up = (lo / a, up / a) if a > 0 else (up / a, lo / a)
        if lo > -_INF:
            lower[j] = max(lower[j], lo)
        if up < _INF:
            upper[j] = min(upper[j], up)
    if (lower > upper + 1e-9 * np.maximum(1.0, np.abs(upper))).any():
        return None
    upper = np.maximum(upper, lower)
    keep = np.setdiff1d(np.arange(m), single)
    k_start = [0]
    k_index, k_value = [], []
    for r in keep:
        a, b = int(start[r]), int(start[r + 1])
        k_index.append(np.asarray(index[a:b]))
        k_value.append(np.asarray(value[a:b], dtype=float))
        k_start.append(k_start[-1] + b - a)
    cat = (lambda parts, t: np.concatenate(parts).astype(t) if parts else np.zeros(0, t))
    return lower, upper, (len(keep), np.array(k_start, dtype=np.int32), cat(k_index, np.int32), cat(k_value, float),
                          np.asarray(row_lower)[keep], np.asarray(row_upper)[keep])


# the regularizations HiGHS's QP solver is asked again with after a "Solve error" (its default is 1e-7),
# smaller each time: the less it regularizes, the closer its answer to the model's own optimum
_QP_RETRY_REGULARIZATION = (1e-9, 1e-11)


def _qp(c, lower, upper, rows, hessian, options):
    """min c @ x + x @ H @ x / 2 over the rows and bounds by HiGHS's QP solver,
    as linprog answers. Its answer is checked: an optimum along whose
    recession directions the objective still falls is UNBOUNDED; a run
    stopped at the iteration limit (HiGHS's active-set method has cycled) is
    an optimum only when the point passes the first-order test of a convex
    problem (no point of the rows improves on it along the gradient)."""
    n = len(c)
    folded = _folded(lower, upper, rows)
    if folded is None:
        return Result(status=2, success=False, message="The problem is infeasible. (bounds cross)", x=None, fun=None,
                      nit=0)
    lower, upper, rows = folded
    m, start, index, value, row_lower, row_upper = rows

    def model(cost):
        h = HighsCore()
        h.setOptionValue("output_flag", False)
        for key, value_of in settings_options().items():
            if options and key in options and not key.startswith("mip_"):
                h.setOptionValue(key, value_of(options[key]))
        status = h.passModel(n, m, len(value), int(highspy.MatrixFormat.kRowwise), int(highspy.ObjSense.kMinimize),
                             0.0, np.ascontiguousarray(cost, dtype=float), np.ascontiguousarray(lower),
                             np.ascontiguousarray(upper), np.ascontiguousarray(row_lower, dtype=float),
                             np.ascontiguousarray(row_upper, dtype=float), start, index, value,
                             np.zeros(n, dtype=np.int32))
        return None if status == highspy.HighsStatus.kError else h

    h = model(c)
    if h is None:
        return Result(status=4, success=False, message="HiGHS refused the model (a value it cannot take)",
                      x=None, fun=None, nit=0)
    start_h, index_h, value_h = _hessian(hessian, n)
    if h.passHessian(n, len(value_h), int(highspy.HessianFormat.kTriangular), start_h, index_h,
                     value_h) == highspy.HighsStatus.kError:
        return Result(status=4, success=False, message="HiGHS refused the quadratic objective", x=None, fun=None, nit=0)
    h.setOptionValue("qp_iteration_limit", int(_QP_ITERATIONS + _QP_ITERATIONS_PER_SIZE * (n + m)))
    with stoppable(lambda: None):
        h.run()
    status = h.getModelStatus()
    for regularization in _QP_RETRY_REGULARIZATION:
        if status != _MS.kSolveError:
            break
        # HiGHS's QP solver has ended a convex QP of four columns (its Hessian singular) with "Solve error",
        # with presolve and without, and solved it with a smaller regularization than its default
        h.setOptionValue("qp_regularization_value", regularization)
        with stoppable(lambda: None):
            h.run()
        status = h.getModelStatus()
    x = np.array(h.getSolution().col_value, dtype=float) if n else np.zeros(0)
    if status == _MS.kIterationLimit and len(x) == n:
        # the first-order test: min g @ y over the rows and bounds, g the gradient at x
        rr, cc, vv = (np.asarray(p) for p in hessian)
        off = rr != cc
        g = c + np.bincount(np.concatenate([rr, cc[off]]), weights=np.concatenate([vv * x[cc], (vv * x[rr])[off]]),
                            minlength=n)
        lp = model(g)
        if lp is not None:
            lp.run()
            if lp.getModelStatus() == _MS.kOptimal:
                # by convexity the gap bounds how far the point's objective is above the optimum
                gap = float(g @ x) - float(lp.getInfo().objective_function_value)
                if gap <= _QP_GAP * (1.0 + abs(float(h.getInfo().objective_function_value))):
                    status = _MS.kOptimal
    if status in (_MS.kOptimal, _MS.kUnbounded):
        falls = _unbounded_direction(c, hessian, lower, upper, m, start, index, value, row_lower, row_upper)
        if status == _MS.kUnbounded and not falls:
            # HiGHS's QP solver has called bounded models with a free column unbounded
            return Result(status=4, success=False, message=_QP_FALSE_UNBOUNDED, x=None, fun=None,
                          nit=int(max(h.getInfo().qp_iteration_count, 0)))
        if falls:
            status = _MS.kUnbounded
    code, text = _STATUS.get(status, (4, ""))
    if status == _MS.kIterationLimit:
        text = "HiGHS's QP solver stopped at its iteration limit without an optimum it could prove"
    text = f"{text} (HiGHS Status {int(status)}: {h.modelStatusToString(status)})".lstrip()
    info = h.getInfo()
    fun = None
    if code == 0:
        fun = float(c @ x) + 0.5 * float(np.sum(np.where(np.asarray(hessian[0]) == np.asarray(hessian[1]), 1.0, 2.0)
                                               * np.asarray(hessian[2]) * x[np.asarray(hessian[0])]
                                               * x[np.asarray(hessian[1])]))
    return Result(status=code, success=code == 0, message=text, x=x if code == 0 else None, fun=fun,
                  nit=int(max(info.qp_iteration_count, 0)))


# HiGHS's QP solver's iterations before its answer is tested by hand (it has
# cycled without end on a degenerate model): a fixed part and one per row and column
_QP_ITERATIONS = 10000
_QP_ITERATIONS_PER_SIZE = 100
_QP_FALSE_UNBOUNDED = ("HiGHS's QP solver called the model unbounded, but no direction of its rows and bounds lets "
                       "the objective fall without end: the model has an optimum HiGHS did not find")
# the first-order test's tolerance: the point's objective at most this far
# (relative, at least absolute) above the optimum
_QP_GAP = 1e-6


def linprog(c, A_ub=None, b_ub=None, A_eq=None, b_eq=None, bounds=None, method="highs",
            integrality=None, options=None, objective=None, progress=None, hessian=None, running=None):
    """Minimises c @ x (+ x @ H @ x / 2 with `hessian`, H's lower triangle as
    (rows, cols, values), by HiGHS's QP solver) over the rows and bounds with
    HiGHS; SciPy's statuses.
    `progress` (None: HiGHS is not watched) is where HiGHS's progress is told
    while it runs (see `_terminal.solver_progress`); `objective` (sign,
    constant) gives the model's objective from HiGHS for it; `running` is
    called as HiGHS starts (see `answer`)."""
    c = np.ascontiguousarray(c, dtype=float)
    n = len(c)
    options = _within_run(options)
    lower, upper = column_bounds(bounds, n)
    # a MIP's rows that its columns' bounds imply are left to the bounds; an
    # LP keeps every row, so that its row duals are each row's own
    mip_model = integrality is not None and bool(np.any(np.asarray(integrality) != 0))
    m, start, index, value, row_lower, row_upper = stacked(A_ub, b_ub, A_eq, b_eq, n,
                                                            *((lower, upper) if mip_model else ()))
    h = HighsCore()
    h.setOptionValue("output_flag", False)
    for key, value_of in settings_options().items():
        if options and key in options:
            h.setOptionValue(key, value_of(options[key]))
    args = [n, m, len(value), int(highspy.MatrixFormat.kRowwise), int(highspy.ObjSense.kMinimize), 0.0,
            c, lower, upper, np.ascontiguousarray(row_lower), np.ascontiguousarray(row_upper),
            start, index, value]
    kinds = np.zeros(n, dtype=np.int32) if integrality is None else np.ascontiguousarray(integrality, dtype=np.int32)
    args.append(kinds)
    if h.passModel(*args) == highspy.HighsStatus.kError:
        return Result(status=4, success=False, message="HiGHS refused the model (a value it cannot take)",
                      x=None, fun=None, nit=0)
    if hessian is not None:
        if kinds.any():
            return Result(status=4, success=False, message="HiGHS solves no mixed-integer quadratic program",
                          x=None, fun=None, nit=0)
        return _qp(c, lower, upper, (m, start, index, value, row_lower, row_upper), hessian, options)
    return answer(h, bool(kinds.any()), progress, objective, running=running)


def _within_run(options):
    """linprog's `options` with the time limit within what is left of the run
    (quillon/_deadline.py): the block's every solve (a solve again without
    presolve, the LP of a point's continuous columns, ...) ends by the run's
    deadline."""
    from . import _deadline

    if not _deadline.active():
        return options
    options = dict(options or {})
    options["time_limit"] = _deadline.within(options.get("time_limit"))
    return options


def answer(h, mip, progress=None, objective=None, note=None, running=None, start=None):
    """Runs HiGHS's model `h` (its options set) and gives linprog's answer
    of it: SciPy's status and message (with `note` added, where given), the
    point and value of an optimum or of a MIP's best point at a limit, an
    LP's duals, a MIP's bound, gap and nodes. `progress` and `objective` as
    linprog takes them; `running`, where given, is called just before HiGHS
    runs (HiGHS runs without the interpreter's lock: work that does not wait
    for the answer is started then). A model kept in HiGHS between the solves
    of a `main` block (quillon/_kept.py) is run and answered here as a new one is.
    `start`, where given, is a point of a MIP's columns handed to HiGHS as a
    user's solution once its MIP solver asks for one (through the callback,
    after presolve): HiGHS 1.16 takes a start given by `setSolution` (or a
    solution left by its last run) before a presolved run into the presolved
    space with a wrong objective value, lower than the point's, and has
    pruned its tree with it and called that start optimal, reporting the
    wrong value (tests/test_kept_changes.py)."""
    # a MIP's run can always be asked to stop (a cancel, Ctrl-C: see
    # `_interrupt.stoppable`), keeping its best point so far; a terminal's
    # progress line follows any run (an LP's callbacks only then: they cost)
    watch = _Watch(progress, objective, start if mip else None, mip) if progress is not None or mip else None
    watched = watch is not None and watch.watch(h)
    scheduler_for(h)
    if running is not None:
        running()
    first, check = None, None
    unchecked = False  # the time limit ended the check of an optimum before it was done
    try:
        started = time.monotonic()
        _run(h, watch if watched else None)
        if mip and h.getModelStatus() == _MS.kOptimal and not (watched and watch.cancelled):
            # the check without presolve runs only now that the first run has ended, and only where that
            # run's presolve did anything (its time, the probe's, counts as the check's)
            checked = time.monotonic()
            idle = _presolve_idle(h, watch if watched else None)
            if not idle:
                first = _solved_again(h, watch if watched else None, checked - started)
            check = time.monotonic() - checked
            # the check skipped or stopped because the run's time limit came
            presolved, limit = _option(h, "presolve") != "off", float(_option(h, "time_limit"))
            unchecked = (not idle and presolved and limit < _INF and time.monotonic() - started >= limit - _CUT and
                         (first is None or h.getModelStatus() != _MS.kOptimal))
    finally:
        if watched and progress is not None:
            progress(None)
    # after the check, the status, point and facts are those of the run without presolve
    status = h.getModelStatus()
    code, text = _STATUS.get(status, (4, ""))
    if watched and watch.cancelled:
        code, text = 1, "The solve was interrupted."
    info = h.getInfo()
    nit = int(max(info.simplex_iteration_count, 0))
    x = fun = solution = None
    # an optimum, or a limit's best point so far where HiGHS has a feasible one (a MIP's incumbent)
    if code == 0 or (code == 1 and int(info.primal_solution_status) == 2 and mip):
        solution = h.getSolution()
        x = np.array(solution.col_value, dtype=float)
        fun = float(info.objective_function_value)
    more = {}
    if code == 0 and not mip:
        # an LP's duals (row duals in the stacked order: inequality rows, then equality rows)
        if solution is None:
            solution = h.getSolution()
        if solution.dual_valid:
            more = {"duals_of": solution}
    if mip:
        more = _mip_facts(info)
    if first is not None:
        # the run without presolve decides the answer by the closing block's rule (`presolve_rule`): its
        # better point, polished, where it found one; else the first run's
        first_x, first_fun, first_more = first
        ruled, x_ruled, fun_ruled, why, better = presolve_rule()(
            (first_x, first_fun), (code, x, fun), lambda point: _polished(h, point))
        cancelled = watched and watch.cancelled
        if not better:
            # no better point: the first answer stands (a check cut short by its time included: the rule's
            # own reading, the same in the exported script)
            x, fun, more = first_x, first_fun, first_more
            nit = more.pop("nit")
            if not cancelled:
                status, code, text = _MS.kOptimal, 0, _STATUS[_MS.kOptimal][1]
        else:
            x, fun = x_ruled, fun_ruled
            if not cancelled and ruled != 0:
                code, text = ruled, why
        note = "; ".join(filter(None, [note, "solved again without presolve" + (", a better point found" if better else "")]))
    if unchecked and code == 0:
        code, text = 1, ("Time limit reached: HiGHS's presolved run called its point optimal, and the time limit "
                         "ended the check of it by a run without presolve before it was done.")
    text = f"{text} (HiGHS Status {int(status)}: {h.modelStatusToString(status)}{'; ' + note if note else ''})".lstrip()
    if mip:
        more["check_seconds"] = 0.0 if check is None else check
    return Result(status=code, success=code == 0, message=text, x=x, fun=fun, nit=nit, **more)


# How far a solver's reported objective may be from the objective at the point it returned, per unit of
# 1 + sum |c_j x_j| (the same rule as the closing block's, at the head of its section point_check in
# templates/checks.py, whose tolerance is tolerances.hpp's kScriptObjTol). Both are computed from the same values: the sum's rounding is some 1e-16 of
# its terms, and a solver that computes its value in its presolved space and moves a column within its
# feasibility tolerance (1e-7) in postsolve stays well inside; a point of another solve (HiGHS 1.16 has
# returned its start with the value of another point) is off by the objective's own differences.
OBJ_TOL = 1e-6


def objective_off(c, x, fun):
    """None where `fun` is the linear objective `c` at the point `x` within OBJ_TOL; else the objective at `x`.
    A point or value missing or not finite is not judged here (None)."""
    if x is None or fun is None:
        return None
    c = np.asarray(c, dtype=float)
    x = np.asarray(x, dtype=float)
    if c.shape != x.shape or not np.all(np.isfinite(x)) or not np.isfinite(fun):
        return None
    at = float(c @ x)
    if abs(at - float(fun)) <= OBJ_TOL * (1.0 + float(np.abs(c) @ np.abs(x))):
        return None
    return at


def template_section(file, section):
    """The text of a section of a closing block's template (src/tamsworth/script/templates), as the module
    embeds it, its notes (`## ...`) left out: a section that reads no placeholder and inserts nothing, which
    the script carries as it stands."""
    from .tamsworth import _closing_templates

    lines = _closing_templates()[file].splitlines()
    at = lines.index(f"##@ section {section}") + 1
    out = []
    for line in lines[at:]:
        if line.startswith("##@ section "):
            break
        if not line.strip() or (line.lstrip().startswith("##") and not line.lstrip().startswith("##@")):
            continue  # a note, or the template's own spacing (neither is written)
        if "##@" in line or re.search(r"__[A-Z][A-Z0-9_]*__", line):
            raise ValueError(f"the section {section} of {file} is not plain Python: {line.strip()}")
        out.append(line)
    return "\n".join(out) + "\n"


_rule = None


def presolve_rule():
    """The closing block's rule for a MIP that HiGHS called optimal from its presolved model, once a run
    without presolve checked it (templates/highs.py, section presolve_rule): the same text as the exported
    script carries, compiled once."""
    global _rule
    if _rule is None:
        namespace = {"np": np}
        exec(compile(template_section("highs.py", "presolve_rule"), "<closing block: presolve_rule>", "exec"),  # noqa: S102
             namespace)
        _rule = namespace["_presolve_rule"]
    return _rule


def _polished(h, x):
    """(point, objective) of `h`'s MIP with its integer columns fixed at `x`'s
    values rounded and the others solved for, by HiGHS as an LP; None where
    that LP has no optimum."""
    lp = h.getLp()
    kinds = np.asarray(lp.integrality_, dtype=np.int32)
    if len(kinds) != lp.num_col_:
        return None
    lower, upper = np.array(lp.col_lower_, dtype=float), np.array(lp.col_upper_, dtype=float)
    whole = kinds != 0
    fixed = np.round(x[whole])
    if np.any(fixed < lower[whole]) or np.any(fixed > upper[whole]):
        return None
    lower[whole] = upper[whole] = fixed
    lp.col_lower_, lp.col_upper_ = lower.tolist(), upper.tolist()
    lp.integrality_ = []
    fix = HighsCore()
    fix.setOptionValue("output_flag", False)
    fix.setOptionValue("threads", _option(h, "threads"))  # the process's scheduler as it is
    for key, value in (_within_run(None) or {}).items():  # what is left of the run
        fix.setOptionValue(key, float(value))
    if fix.passModel(lp) == highspy.HighsStatus.kError:
        return None
    scheduler_for(fix)
    fix.run()
    if fix.getModelStatus() != _MS.kOptimal:
        return None
    return (np.array(fix.getSolution().col_value, dtype=float), float(fix.getInfo().objective_function_value))


def _better(value, than):
    """Whether the objective `value` improves on `than` by more than the solver's precision."""
    return value < than - 1e-9 * (1.0 + abs(than))


def _first_run(h):
    """The point, objective and bound/gap/nodes/iterations of the run `h`
    has just made, kept for the check to compare with."""
    info = h.getInfo()
    x = np.array(h.getSolution().col_value, dtype=float)
    return (x, float(info.objective_function_value),
            dict(_mip_facts(info), nit=int(max(info.simplex_iteration_count, 0))))


def _mip_facts(info):
    """A MIP run's bound, gap and nodes, as linprog's answer carries them."""
    return {"mip_dual_bound": float(info.mip_dual_bound), "mip_gap": float(info.mip_gap),
            "mip_node_count": int(info.mip_node_count)}


def _run(h, watch):
    """Runs HiGHS on `h`, stoppable through `watch` where it is watched."""
    if watch is not None:
        with stoppable(watch.stop):
            h.run()
    else:
        h.run()


def _option(h, name):
    """The value of HiGHS's option `name` on `h` (highspy gives it with its status, or alone)."""
    got = h.getOptionValue(name)
    return got[1] if isinstance(got, tuple) else got


# HiGHS's MIP presolve (its restarts' presolve included) has called a point short of a MIP's optimum optimal,
# with its bound proved at that point: small models of our own (tests/test_highs_presolve_guard.py), and more in
# HiGHS's own tracker, in every release so far. A MIP that HiGHS calls optimal is therefore checked by a run
# without presolve, after the first run has ended (never beside it: a run beside took cores and memory from the
# first, which then took 1.8-1.9 times as long on multi-dimensional knapsacks), started from the first run's
# point, for _CHECK_SHARE * the first run's time + _CHECK_FLOOR seconds, within what is left of the run's own
# time limit; a better point found there is the answer (the closing block's rule, `presolve_rule`).
_CHECK_SHARE = 1.0
_CHECK_FLOOR = 0.5
# How close to its time limit a check of an optimum may end and still count as ended by that limit, in seconds
_CUT = 0.05


def _presolve_idle(h, watch):
    """Whether the run of `h`'s MIP just made was in effect a run without
    presolve, which the check would only repeat: its log (read through
    `watch`) says its presolve reduced nothing and its search never restarted
    (a restart presolves the model again, with the columns the root fixed),
    and HiGHS's presolve of the same model, with the same options, made again
    on a copy, gives back the model itself, every size, cost, bound,
    integrality and coefficient equal. Anything unread, refused or different
    keeps the check."""
    if watch is None or not watch.logged or not watch.not_reduced or watch.restarted:
        return False
    try:
        lp = h.getLp()
        probe = HighsCore()
        probe.passOptions(h.getOptions())
        for name, value in (("output_flag", False), ("log_to_console", False)):
            probe.setOptionValue(name, value)
        if probe.passModel(lp) == highspy.HighsStatus.kError or probe.presolve() == highspy.HighsStatus.kError:
            return False
        if probe.getModelPresolveStatus() != highspy.HighsPresolveStatus.kNotReduced:
            return False
        return _same_lp(lp, probe.getPresolvedLp())
    except Exception:  # noqa: BLE001 - a HiGHS (or stand-in) that cannot be probed: the check runs
        return False


def _same_lp(lp, other):
    """Whether two HiGHS models are the same model, exactly (their matrices compared by columns)."""
    if (lp.num_col_, lp.num_row_) != (other.num_col_, other.num_row_) or lp.offset_ != other.offset_:
        return False
    for name in ("col_cost_", "col_lower_", "col_upper_", "row_lower_", "row_upper_"):
        if not np.array_equal(np.asarray(getattr(lp, name), dtype=float), np.asarray(getattr(other, name), dtype=float)):
            return False
    kinds = [np.asarray(m.integrality_, dtype=np.int32) for m in (lp, other)]
    kinds = [k if len(k) else np.zeros(lp.num_col_, dtype=np.int32) for k in kinds]
    if not np.array_equal(*kinds):
        return False
    return np.array_equal(*(_by_columns(m) for m in (lp, other)))


def _by_columns(lp):
    """A HiGHS model's matrix as a dense array of its columns' (row, value)
    pairs, sorted: equal for equal matrices whatever their storage."""
    a = lp.a_matrix_
    start = np.asarray(a.start_, dtype=np.int64)
    index = np.asarray(a.index_, dtype=np.int64)[:start[-1]] if len(start) else np.zeros(0, dtype=np.int64)
    value = np.asarray(a.value_, dtype=float)[:len(index)]
    outer = np.repeat(np.arange(len(start) - 1), np.diff(start))
    rows, cols = (index, outer) if a.format_ == highspy.MatrixFormat.kColwise else (outer, index)
    keep = value != 0
    order = np.lexsort((rows[keep], cols[keep]))
    return np.stack([cols[keep][order].astype(float), rows[keep][order].astype(float), value[keep][order]])


def _solved_again(h, watch, spent):
    """Runs `h`, whose MIP HiGHS has just called optimal, again without
    presolve, started from its point, for at most _CHECK_SHARE * spent +
    _CHECK_FLOOR seconds (and what is left of its time limit). Gives the first run's
    (point, objective, bound/gap/nodes/iterations) for `answer` to compare with the
    run's, or None where the first run was without presolve or its time limit
    leaves no time for another run (HiGHS then holds the first run's answer).
    The options are as they were when it returns."""
    presolve, limit = _option(h, "presolve"), float(_option(h, "time_limit"))
    if presolve == "off":
        return None
    budget = _CHECK_SHARE * spent + _CHECK_FLOOR
    if limit < _INF:
        budget = min(budget, limit - spent)
        if budget <= 0.01:
            return None
    first = _first_run(h)
    x = first[0]
    start = highspy.HighsSolution()
    start.col_value = x.tolist()
    start.value_valid = True
    try:
        h.setOptionValue("presolve", "off")
        h.setOptionValue("time_limit", float(budget))
        h.setSolution(start)
        if watch is not None:  # the line tells the check's own numbers
            watch.phase, watch.mip, watch.stage, watch.iterations, watch.objective = (
                "checking without presolve", None, None, None, None)
        _run(h, watch)
    finally:
        h.setOptionValue("presolve", presolve)
        h.setOptionValue("time_limit", limit)
    return first


class Named:
    """The block's solution dict, `dict(zip(names, x.tolist()))` for the
    columns' names and the checked point `x` (the block calls it so, reading
    it from its scope as 'quillon.named_values'). For the names of the solve
    (`names`, the hand-over's list) the dict's keys are laid out while HiGHS
    runs (`start`, called as HiGHS starts), in a thread that takes the
    interpreter's lock a slice of names at a time; once the point is known
    only its values are written (tamsworth's `_solution_frame_fill`). Any
    other call, or a frame that could not be made (a name twice), makes the
    dict in one pass (`_solution_of`)."""

    # below this many names the frame saves less than the thread costs
    FROM = 1 << 15
    # names laid out per hold of the interpreter's lock (some milliseconds)
    SLICE = 1 << 15

    def __init__(self, names):
        self.names = names
        self.thread = None
        self.frame = None
        # the dict made from the frame, whose keys are all texts (`texts`)
        # and whose values are floats: already the plain values `_solve.plain` makes
        self.made = None
        self.texts = False

    def start(self):
        names = self.names
        if self.thread is not None or type(names) is not list or len(names) < self.FROM:
            return
        
        self.thread = threading.Thread(target=self._lay_out, name="quillon-solution", daemon=True)
        self.thread.start()

    def _lay_out(self):
        from .tamsworth import _solution_frame, _solution_frame_extend

        names = self.names
        try:
            frame = _solution_frame(len(names))
            for at in range(0, len(names), self.SLICE):
                if not _solution_frame_extend(frame, names, at, min(len(names), at + self.SLICE)):
                    return
            texts = set(map(type, names)) == {str}
        except Exception:  # noqa: S110 - the dict is then made in one pass, which meets the same fault
            return
        self.frame, self.texts = frame, texts

    def __call__(self, names, x):
        from .tamsworth import _solution_frame_fill, _solution_of

        thread, self.thread = self.thread, None
        if thread is not None:
            thread.join()
            frame, self.frame = self.frame, None
            if frame is not None and names is self.names:
                made = _solution_frame_fill(frame, names, x)
                if made is not None:
                    self.made = made
                    return made
        if type(names) is list:
            return _solution_of(names, x)
        return dict(zip(names, np.asarray(x, dtype=float).tolist()))


    def plain(self, solution):
        """Whether `solution` is the dict made here from the frame, its keys
        texts and its values floats."""
        return solution is self.made and self.texts


def block_names(inputs):
    """The names the closing block finds in a solve in process (the solver
    table's `in_process`): its `linprog` is the one above (no SciPy), its
    matrices compressed rows of NumPy (`CSR`); it knows the model's sense and
    constant, to show the model's objective in its progress; the maker of its
    solution dict (`Named`) lays the dict out while HiGHS runs."""
    import functools

    named = Named(inputs.get("var_names"))
    solve = functools.partial(linprog, objective=_terminal.model_objective(inputs),
                              progress=_terminal.solver_progress(), running=named.start)
    return {"linprog": solve, "csr_matrix": as_csr, "quillon.named_values": named}, CSR


def write_model(generator, bounds, changes, path):
    """`cplex.exportModel(path)` of a main block: the model `generator` made, with the script's changes
    (`bounds`, `changes` as a solve takes them), handed to HiGHS as a solve hands it and written by HiGHS's
    writeModel, as an LP file (`.lp`) or an MPS file (`.mps`). ValueError names what cannot be written."""
    from . import _changes
    from .tamsworth import _solver_inputs

    if not str(path).lower().endswith((".lp", ".mps")):
        raise ValueError(f"'cplex.exportModel()' writes an LP file (.lp) or an MPS file (.mps), not '{path}'")
    inputs = _solver_inputs(generator, "scipy", False)
    if inputs.get("lex_criteria"):
        raise ValueError("'cplex.exportModel()' of a model with several objectives (staticLex)")
    if inputs.get("hessian") is not None:
        raise ValueError("'cplex.exportModel()' of a model with a quadratic objective")
    if inputs.get("short_circuit"):
        raise ValueError("'cplex.exportModel()' of a model its data decides without a solver")
    try:
        sides, coefs = _changes.resolve(inputs, changes)
    except _changes.ChangeError as e:
        raise ValueError(str(e)) from None
    work = _changes.changed_inputs(inputs, bounds, sides, coefs)
    c = np.ascontiguousarray(work["c"], dtype=float)
    n = len(c)
    lower, upper = column_bounds(work["bounds"], n)
    A_ub, A_eq = (as_csr(A[:3], A[3]) if isinstance(A, tuple) and len(A) == 4 else A
                  for A in (work["A_ub"], work["A_eq"]))
    m, start, index, value, row_lower, row_upper = stacked(A_ub, work["b_ub"], A_eq, work["b_eq"], n)
    maximize = work["sense"] == "maximize"
    kinds = np.ascontiguousarray(work["integrality"] if work["integrality"] is not None else np.zeros(n), dtype=np.int32)
    h = HighsCore()
    for name in ("output_flag", "log_to_console"):
        h.setOptionValue(name, False)
    sense = highspy.ObjSense.kMaximize if maximize else highspy.ObjSense.kMinimize
    if h.passModel(n, m, len(value), int(highspy.MatrixFormat.kRowwise), int(sense),
                   float(work["objective_offset"] or 0.0), -c if maximize else c, lower, upper,
                   np.ascontiguousarray(row_lower), np.ascontiguousarray(row_upper), start, index, value,
                   kinds) == highspy.HighsStatus.kError:
        raise ValueError("'cplex.exportModel()': HiGHS refused the model (a value it cannot take)")
    for k, name in enumerate(work["var_names"]):
        h.passColName(k, name)
    if h.writeModel(str(path)) == highspy.HighsStatus.kError:
        raise ValueError(f"'cplex.exportModel()': HiGHS could not write '{path}'")
