"""The run's time limit: one deadline from the start of the run to its answer.

`--time-limit T` (a settings file's `tilim`, the library's `time_limit`)
bounds the whole run: the front end, the generator, every solve of a `main`
block, the checks of the answer. `run(T)` sets the deadline for the run it
encloses (an enclosing run's deadline holds: a solve inside a solve keeps
the outer one); each solve takes min(its own limit, `left()`); the thread
that waits for the run's work (`_run.wait`) ends the run at the
deadline, with whatever point the solver could give by then, however far the
work has come (a solver's presolve polls no interrupt: that work is left
behind, and a compile in a child is ended). Imports nothing of the package.
"""
import contextlib
import threading
import time

# time.monotonic() at which the run must answer, or None (no limit)
_deadline = None
# time.monotonic() at which the `quillon` command started: its run counts from there
command_started = None
_lock = threading.Lock()

# How long after the deadline the waiting thread lets a solver end on its own
# time limit (its answer and the check of its point) or a `main` block's script
# end after its last solve (none is given to the front end and the generator
# of a plain solve), then how long a solver asked to stop is waited for; then
# the work is left behind. Together well within the two seconds the run may
# take past its limit.
GRACE = 1.3
STOP_WAIT = 0.3


@contextlib.contextmanager
def run(limit):
    """Within: the run's deadline, `limit` seconds from its start (the
    command's start for the command's run), unless an enclosing run set one
    already or `limit` is None."""
    global _deadline, command_started
    with _lock:
        mine = limit is not None and _deadline is None
        if mine:
            started, command_started = command_started or time.monotonic(), None
            _deadline = started + float(limit)
    try:
        yield
    finally:
        if mine:
            with _lock:
                _deadline = None


def active():
    """Whether a run's deadline holds."""
    return _deadline is not None


def at():
    """time.monotonic() of the run's deadline, or None."""
    return _deadline


def left():
    """Seconds left before the run's deadline (0.0 once passed), or None without one."""
    deadline = _deadline
    if deadline is None:
        return None
    return max(0.0, deadline - time.monotonic())


def passed():
    """Whether the run's deadline has passed."""
    deadline = _deadline
    return deadline is not None and time.monotonic() >= deadline


def within(limit):
    """A solve's time limit inside the run's: min(`limit`, what is left of
    the run); `limit` itself (None: none) without a deadline."""
    rest = left()
    if rest is None:
        return limit
    return rest if limit is None else min(float(limit), rest)


def limited(settings):
    """`settings` ({our name: value}) with their time limit within the run's (a new dict)."""
    settings = dict(settings or {})
    if active():
        settings["time_limit"] = within(settings.get("time_limit"))
    return settings


def time_limit_answer(message=None):
    """The answer of a run its deadline ended before any point was found."""
    return {"status": "TIME_LIMIT", "objective_value": None,
            "message": message or "The time limit was reached before a solution was found."}


def as_time_limit(results):
    """A solve's results that the deadline stopped (status INTERRUPTED: the
    solver was asked to stop) as a time limit's: TIME_LIMIT with the same
    point, checked as any."""
    if isinstance(results, dict) and results.get("status") == "INTERRUPTED":
        results = dict(results)
        results["status"] = "TIME_LIMIT"
        results["message"] = "The time limit was reached: the solution is the best the solver found by then."
    return results
