"""solve(): a model file and its data file to the solver's results.

The front end and the generator turn the OPL text into the script. Solving
does not compile the script's data lines: the generator hands over what they
hold (the constraint matrices as NumPy arrays filled in C++), and only the
script's own closing block (solve call, status texts, objective sign and
offset, solution dictionary) runs, in a namespace holding those values, with
its printing captured (so a caller printing JSON prints nothing else). The
results dictionary comes back with plain Python values.
"""
import builtins
import contextlib
import functools
import gc
import importlib
import importlib.util
import io
import math
import mmap
import os
import pickle
import re
import signal
import symtable
import sys
import threading
import time
import types
import warnings

from . import _deadline, _frontend, _interrupt, _settings, _terminal
from ._interrupt import flush_streams


_PLACE = re.compile(r"([^\s:][^:\n]*):(\d+):(\d+): ")


class SolveError(RuntimeError):
    """A model could not be solved: no script, a failing script or a solver error.
    An error placed at the model's text (its message starts `FILE:LINE:COL: `)
    says where in `filename`, `lineno` and `offset`, as the front end's errors
    do, and, when the solve had the file's text, the line in `text`."""

    filename = lineno = offset = text = None

    def __init__(self, *args):
        super().__init__(*args)
        placed = _PLACE.match(args[0]) if len(args) == 1 and isinstance(args[0], str) else None
        if placed:
            self.filename, self.lineno, self.offset = placed[1], int(placed[2]), int(placed[3])


def _read(path):
    return _frontend.read_source(path)


def check_solver(solver):
    """The solver's record (`SOLVERS`) of the key `solver`: the generator's
    table checks the key (one message naming every solver), and a solver
    whose module is not installed is a SolveError saying so."""
    from .tamsworth import _check_solver

    record = _check_solver(solver)
    if record.module and importlib.util.find_spec(record.module) is None:
        raise SolveError(record.missing)
    return record


def plain(value):
    """Solver values (NumPy scalars and arrays) as plain JSON-friendly values,
    in a new dict or list. A dict of plain floats by name (a solution as the
    closing block writes it) inside the value is taken as it is, not copied:
    the results are what callers change (helper columns set apart, what a main
    block adds), never the solution in them, and the block's own results are
    read once."""

    def floats_by_name(d):
        return set(map(type, d.values())) <= {float} and set(map(type, d)) <= {str}  # in C, not per item

    if isinstance(value, dict):
        # a solution: names to floats (NumPy's float64 is a float)
        if floats_by_name(value):
            return dict(value)
        if all(type(k) is str and isinstance(v, float) for k, v in value.items()):
            return {k: float(v) for k, v in value.items()}
        return {k if isinstance(k, (str, int, float, bool)) or k is None else str(k):
                v if type(v) is dict and floats_by_name(v) else plain(v) for k, v in value.items()}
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
    state = {"doing": "the generated script was running"}
    _interruptible(lambda: _execute(code, "<quillon script>", namespace), state)
    return _results(namespace)


def _execute(code, filename, namespace):
    # the script's printing goes to a buffer through a `print` of its own
    # namespace (not by redirecting sys.stdout, which is the whole process's:
    # a solve left running in its thread after an interrupt would swallow the
    # caller's output)
    captured = io.StringIO()

    def captured_print(*args, **kwargs):
        kwargs.setdefault("file", captured)
        print(*args, **kwargs)

    namespace["print"] = captured_print
    try:
        compiled = code if isinstance(code, types.CodeType) else compile(code, filename, "exec")
        exec(compiled, namespace)
    except Exception as e:
        raise SolveError(f"the generated script failed: {type(e).__name__}: {e}") from None
    finally:
        if captured.getvalue():
            _script_output(captured.getvalue())


def _script_output(text):
    # logging is imported only here: the command forks its child before it
    # would need it
    import logging

    logger = logging.getLogger("quillon.solve")
    if logger.isEnabledFor(logging.DEBUG):
        logger.debug("script output:\n%s", text.rstrip())


class SolveInterrupted(SolveError, KeyboardInterrupt):
    """Ctrl-C during a solve. It is a KeyboardInterrupt, and also a SolveError
    whose text says what was being done, so the command prints one line.
    `results`: the answer of a solver that Ctrl-C asked to stop (status
    INTERRUPTED, with the best point found so far where it had one), or None."""

    def __init__(self, text, results=None):
        super().__init__(text)
        self.results = results


def _doing(state):
    """(stage, text) of what the run is doing: what a watched child says
    (state["watched"], a callable), else state["doing"] for both."""
    watched = state.get("watched")
    if callable(watched):
        try:
            said = watched()
        except Exception:  # the line falls back on the plain text
            said = None
        if said:
            return said
    return state["doing"], state["doing"]


def _interruptible(work, state):
    """Runs work() in a worker thread while the calling thread waits, so that
    Ctrl-C is seen at once even while the solver runs in native code (HiGHS
    and gurobi release the interpreter while they solve). On an interrupt a
    solver that can be asked to stop (`_interrupt.stoppable`) is asked, and
    its answer (status INTERRUPTED, its best point so far where it has one)
    goes with SolveInterrupted; otherwise, or on a second interrupt, the worker
    is left to finish on its own. SolveInterrupted says what it was doing:
    state["doing"]."""
    _terminal.doing = state  # what a progress display shows
    if threading.current_thread() is not threading.main_thread():
        return work()
    outcome = {}
    # set when work() is done: after an interrupted join, CPython 3.11 takes a
    # running thread for ended, so the wait for a stopped solver reads this
    done = threading.Event()

    def target():
        _interrupt.was_stopped()  # nothing asked of an earlier thread of the same ident
        try:
            outcome["value"] = work()
        except BaseException as e:  # handed to the waiting thread as it is
            outcome["error"] = e
        finally:
            done.set()

    worker = threading.Thread(target=target, name="quillon-solve", daemon=True)
    # Counted as left behind from before its start until it is seen to end:
    # Thread.start() waits for the new thread to say it runs, and the front
    # end in that thread holds the interpreter's lock for long stretches, so
    # Ctrl-C is often raised inside start() itself. A worker missed there
    # kept running native code while the interpreter shut down under it
    # (glibc's "FATAL: exception not rethrown" when the thread was ended on
    # taking the lock back, or a segmentation fault).
    _interrupt.abandoned.append(worker)
    at_deadline = state.get("at_deadline")
    try:
        worker.start()
        # waited for on `done`, not by join(): an interrupted join of CPython 3.11 can release the running
        # thread's own lock and then fail with "release unlocked lock"
        while not done.is_set():
            end = _deadline.at() if at_deadline is not None else None
            if end is None:
                done.wait(0.2)
                continue
            if state.get("grace"):  # a solver stops on its own time limit, its point checked: a moment for that
                end += _deadline.GRACE
            now = time.monotonic()
            if now >= end:
                return _past_deadline(worker, done, outcome, at_deadline)
            done.wait(min(0.2, end - now))
    except KeyboardInterrupt:
        doing = _doing(state)[1]  # what a watched child says, else state["doing"]
        # the worker stays counted as left behind (see above)
        if not _interrupt.stop(worker):
            raise SolveInterrupted(f"interrupted while {doing}") from None
        try:
            while not done.wait(0.2):
                pass
        except KeyboardInterrupt:  # a second one: the solver is left to stop on its own
            raise SolveInterrupted(f"interrupted while {doing}") from None
        # HiGHS keeps worker threads of its own after a run; after an
        # interrupted one the process must not tear the library down under them
        results = outcome.get("value")
        if results is None and isinstance(outcome.get("error"), SolveInterrupted):
            results = outcome["error"].results  # the stopped solve's answer, which ended the run that asked for it
        raise SolveInterrupted(f"interrupted while {doing}",
                               results if isinstance(results, dict) else None) from None
    _interrupt.abandoned.remove(worker)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def built_interruptibly(build, state):
    """build() (the front end and a generator at work, as for an export) as a
    solve's model is built in process: in a worker thread, the generator
    letting the interpreter go now and then (its progress buffer shared in
    process), so that Ctrl-C ends it at once with SolveInterrupted."""
    with _progress_in_process(state):
        return _interruptible(build, state)


def _past_deadline(worker, done, outcome, at_deadline):
    """The run's answer once its deadline (and the grace after it) has passed
    with the worker still at work: a solver that can be asked to stop is asked
    and waited for a moment, its answer (the best point so far, checked) going
    to at_deadline(value); otherwise, or when it does not answer in time, the
    work is left behind (its compile child is ended by the caller) and
    at_deadline(None) answers. Whatever the package's threads are still doing
    is left behind with it: the command's end does not wait for them."""
    if _interrupt.stop(worker):
        done.wait(_deadline.STOP_WAIT)
    if done.is_set():
        _interrupt.abandoned.remove(worker)
        if "value" in outcome:
            return at_deadline(outcome["value"])
        raise outcome["error"]
    for thread in threading.enumerate():
        if thread.name.startswith("quillon-") and thread.is_alive() and thread not in _interrupt.abandoned:
            _interrupt.abandoned.append(thread)
    if command_process:
        # the command ends with this answer: a front end or generator left behind in this process waits at its
        # next progress write instead of taking the interpreter's lock back in turns with the answer
        for park in _progress_parkers():
            park()
    return at_deadline(None)


def _progress_parkers():
    """The `_progress_park` of each module that writes progress (see _progress_writers)."""
    from . import tamsworth

    try:
        from . import quillon_core
    except ImportError:
        quillon_core = None
    return [p for p in (getattr(quillon_core, "_progress_park", None), getattr(tamsworth, "_progress_park", None))
            if callable(p)]


_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def helper_columns(generator, inputs, model_text=None):
    """The names of the columns that the encoding added, not the model's own
    decision variables: every column after those the declarations made, and
    the columns of a declaration the front end made for its lowering (max,
    piecewise, truth values). The front end names those after no identifier
    of the model's text, so with the text at hand a declaration whose name is
    none of its words is the front end's."""
    names = inputs.get("var_names")
    declared = inputs.get("declared_columns")
    if not isinstance(names, list) or not isinstance(declared, int):
        return []
    helpers = list(names[declared:])
    if model_text is None:
        return helpers
    words = set(_IDENTIFIER.findall(model_text))
    ast = getattr(generator, "ast", None)
    decls = ast.get("declarations", []) if isinstance(ast, dict) else []
    made = {d.get("name") for d in decls if isinstance(d, dict) and str(d.get("type", "")).startswith("dvar")
            and isinstance(d.get("name"), str) and d.get("name") not in words}
    if not made:
        return helpers
    own = {d.get("name") for d in decls if isinstance(d, dict) and isinstance(d.get("name"), str)} - made

    def owner(column):
        # the longest declaration name the column is named after (x, x_1_2)
        best = None
        for cut in [len(column)] + [i for i, ch in enumerate(column) if ch == "_"]:
            head = column[:cut]
            if head in made or head in own:
                best = head if best is None or len(head) > len(best) else best
        return best

    return [n for n in names[:declared] if owner(n) in made] + helpers


def set_apart(results, helpers):
    """The results with the helper columns moved from `solution` to
    `helper_columns` (absent when there are none)."""
    solution = results.get("solution")
    if not helpers or not isinstance(solution, dict):
        return results
    # taken out of the solution in place (a dict of these results alone,
    # made by the block or copied by `_results`), in column order as
    # `helper_columns` lists them: the model's columns, often a million, are
    # not copied into a new dict
    results["helper_columns"] = {k: solution.pop(k) for k in helpers if k in solution}
    return results


def _results(namespace):
    container = namespace.get("results_container")
    results = container.get("scipy_output") if isinstance(container, dict) else None
    if not isinstance(results, dict):
        raise SolveError("the generated script left no results")
    solution = results.get("solution")
    named = namespace.get("quillon.named_values")
    if solution is not None and named is not None and named.plain(solution):
        # a solution already of plain values (texts to floats), taken as it is
        results = dict(results)
        results["solution"] = None
        results = plain(results)
        results["solution"] = solution
    else:
        results = plain(results)
    if results.get("status") == "ERROR":
        message = results.get("message", "")
        # a message the closing block placed at the model's text reads as the front end's placed errors
        if isinstance(message, str) and _PLACE.match(message):
            raise SolveError(message)
        raise SolveError(f"the solver reported ERROR: {message}")
    objective = results.get("objective_value")
    if isinstance(objective, float) and math.isnan(objective):
        raise SolveError("the solver reported an objective value that is not a number")
    return results


@functools.lru_cache(maxsize=4)
def _block_code(block):
    """The closing block compiled, once for the solves of one generated model
    (a `main` block's loop runs the same block at each solve, and compiling
    it took longer than HiGHS's run of a small model). Raises SolveError
    where the block does not compile."""
    try:
        return compile(block, "<quillon solve block>", "exec")
    except Exception as e:
        raise SolveError(f"the generated script failed: {type(e).__name__}: {e}") from None


@functools.lru_cache(maxsize=4)
def _names_read(block):
    """The global names the block reads and does not bind itself (made once
    for the solves of one generated model, as `_block_code`)."""
    top = symtable.symtable(block, "<solve block>", "exec")
    bound, read = set(), set()

    def walk(table, is_top):
        for sym in table.get_symbols():
            if is_top and (sym.is_assigned() or sym.is_imported()):
                bound.add(sym.get_name())
            elif sym.is_referenced() and (is_top or sym.is_global()):
                read.add(sym.get_name())
        for child in table.get_children():
            walk(child, False)

    walk(top, True)
    return frozenset(read - bound)


def __getattr__(name):
    # the solver table, read from the generator's on first use (importing
    # this module stays cheap): SOLVERS, its keys and its command-line names
    if name in ("SOLVERS", "KNOWN_SOLVERS", "SOLVER_NAMES"):
        from .tamsworth import SOLVERS

        table = {"SOLVERS": SOLVERS, "KNOWN_SOLVERS": tuple(s.key for s in SOLVERS),
                 "SOLVER_NAMES": tuple(s.name for s in SOLVERS)}
        globals().update(table)
        return table[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def solver_named(name):
    """The solver of a command-line name ('highs', 'gurobi')."""
    from .tamsworth import SOLVERS

    for s in SOLVERS:
        if s.name == name:
            return s
    raise KeyError(name)


def _record(key):
    from .tamsworth import _check_solver

    return _check_solver(key)


def _in_process_names(record, inputs):
    """The names the solver's closing block finds in a solve in process, and
    the maker of its matrices: the table's `in_process` function."""
    module, function = record.in_process.split(":")
    return getattr(importlib.import_module(module), function)(inputs)


def _solver_modules(solver="scipy"):
    """Imports what the closing block uses. A solve imports them before the
    front end and the generator fill the heap: the collector's passes during
    these large imports then walk a small heap."""
    with _blas_single_threaded():
        for module in _record(solver).imports:
            importlib.import_module(module)


# What OpenBLAS reads, in this order, for the size of its thread pool
_BLAS_THREADS = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")


@contextlib.contextmanager
def _blas_single_threaded():
    """NumPy's OpenBLAS without its thread pool, for the command's solve when
    nothing in the environment sizes the pool: the pool's threads are made as
    NumPy is loaded (one per core, which spin a while: three times the CPU
    time of the import itself, and more on a busy machine), and nothing the
    solve does multiplies matrices with BLAS (HiGHS has its own algebra, the
    check of the point is NumPy's own loops). The library loaded, the
    environment is as before, so no process this one starts inherits it."""
    if not compile_aside or "numpy" in sys.modules or any(v in os.environ for v in _BLAS_THREADS):
        yield
        return
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        yield
    finally:
        os.environ.pop("OPENBLAS_NUM_THREADS", None)


def solver_namespace(inputs, solver="scipy"):
    """The namespace the script's closing block finds when the script has run
    up to it: the script's imports and the values of its data lines."""
    namespace = {"__name__": "__quillon_script__", "results_container": {}}
    if inputs["short_circuit"]:
        return namespace
    import time

    import numpy as np

    names, matrix = _in_process_names(_record(solver), inputs)
    namespace.update(np=np, time=time, **names)
    for name in ("sense", "objective_offset", "c", "var_names", "bounds", "integrality", "b_ub", "b_eq"):
        namespace[name] = inputs[name]
    if type(namespace["integrality"]) is list:
        # the block reads the kinds as an array several times: made once (the
        # exported script's list of a million ints was converted at each read)
        namespace["integrality"] = np.asarray(namespace["integrality"], dtype=np.int32)
    for name in ("hessian", "lex_criteria"):
        namespace[name] = inputs.get(name)
    for name in ("A_ub", "A_eq"):
        namespace[name] = None if inputs[name] is None else matrix(*inputs[name])
    for name in ("margin_levels", "margin_test", "margin_places"):  # the strict comparisons' margins narrowed
        if name in inputs:
            namespace[name] = inputs[name]
    return namespace


def run_generated(generator, solver="scipy", model_text=None, settings=None):
    """Solves what `generator.generate_code()` has just generated without
    compiling the script: the script's closing block for `solver` runs against
    the generator's arrays. Returns the results dictionary as run_script does,
    with the columns the encoding added under `helper_columns`
    (`model_text`, when given, tells the front end's own declarations).
    `settings` ({name: value} of `_settings.SETTINGS`) win over the model's."""
    settings = _settings.checked(settings)
    state = {"doing": "the generator's arrays were handed to the solver"}
    return _interruptible(lambda: _run_generated(generator, solver, state, model_text, settings), state)


def _solving(inputs, solver):
    if inputs["short_circuit"]:
        return "the model without decision variables was being evaluated"
    rows = len(inputs["b_ub"]) + len(inputs["b_eq"])
    name = _record(solver).engine
    return f"the solver ({name}) was solving the model ({len(inputs['var_names'])} columns, {rows} rows)"


@contextlib.contextmanager
def _collector_paused():
    """The cyclic collector off while the solve runs: after generation the heap
    holds millions of objects (the model, its data, the generator's state), and
    each full pass of the collector, set off by the allocations of the hand-over
    and the results, walks all of them. Nothing here makes lasting cycles."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


def _run_generated(generator, solver, state, model_text=None, settings=None):
    with _collector_paused():
        return _run_inputs(_inputs_of(generator, solver, model_text), solver, state, settings)


def _inputs_of(generator, solver, model_text, buffers=False):
    from .tamsworth import _solver_inputs

    inputs = _solver_inputs(generator, solver, buffers)
    inputs["helpers"] = helper_columns(generator, inputs, model_text)
    inputs["sheet_writes"] = list(getattr(generator, "_sheet_writes", None) or ())
    return inputs


def _generated_inputs(model_text, data_text, model_name, data_name, solver, include_dirs, generated=None,
                      buffers=False):
    """What the closing block of a solve in process reads, from the texts; with
    the strict comparisons' margins narrowed (quillon/_margins.py) where the
    generator chose one wider than the solver's tolerance. `generated` is
    called once the generator has made the model (the progress's next phase).
    With `buffers`, the arrays come as _solver_inputs makes them without NumPy
    (for _packed) unless the margins were narrowed."""
    from . import _margins

    def build():
        return _frontend.generate(model_text, data_text, model_name, data_name, script=False,
                                  include_dirs=include_dirs)[0]

    before = _margins.count()
    generator = build()
    if generated is not None:
        generated()
    inputs = _inputs_of(generator, solver, model_text, buffers)
    if _margins.count() != before and not inputs["short_circuit"]:
        _margins.with_levels(_arrays_in(inputs), generator, build)
    return inputs


def _run_inputs(inputs, solver, state, settings=None, watch=None):
    settings = _deadline.limited(settings)  # the solve's limit within what is left of the run
    namespace = solver_namespace(inputs, solver)
    if watch is not None:  # sees the namespace before the block runs (a main block's sensitivity)
        watch(namespace)
    if settings:
        namespace["solve_settings"] = dict(settings)
    missing = sorted(n for n in _names_read(inputs["block"]) if n not in namespace and not hasattr(builtins, n))
    if missing:
        raise SolveError("the script's solve block reads " + ", ".join(missing) +
                         ", which the in-process solve does not provide")
    state["doing"] = _solving(inputs, solver)
    state["grace"] = True
    _execute(_block_code(inputs["block"]), "<quillon solve block>", namespace)
    results = set_apart(_results(namespace), inputs.get("helpers"))
    if inputs.get("sheet_writes") and results.get("status") == "OPTIMAL":
        # the data's SheetWrite statements, only after a solve that succeeded
        from .quillon_core import write_sheets

        state["doing"] = "the solution was being written into the workbooks"
        write_sheets([w for w in inputs["sheet_writes"] if not w.get("post")], results.get("solution") or {})
    return results


# Set by the command line's `solve` command once it has parsed its arguments
# (an answer as JSON): the model is compiled in a child process while this one
# imports the solver's modules (see below).
compile_aside = False
# Set by the `quillon` command's entry point: the process is the command's own
# (nothing else of it waits on its threads, its output or its warnings).
command_process = False


def _names_joined(inputs):
    """The hand-over with its column names as one text joined by NUL, when
    they are plain texts none of which holds a NUL: pickling a million names
    one by one, and reading them back, took a quarter of a second; the joined
    text is split back into the same names by _names_split. Names of ASCII
    text (nearly always) are joined by the generator's module in one pass
    over them, twice as fast as checking and joining them here."""
    from .tamsworth import _names_text

    names = inputs.get("var_names")
    joined = _names_text(names)
    if joined is not None:
        inputs = dict(inputs)
        inputs["var_names"] = None
        inputs["_var_names_joined"] = joined
    elif type(names) is list and names and set(map(type, names)) == {str}:
        joined = "\0".join(names)
        if joined.count("\0") == len(names) - 1:
            inputs = dict(inputs)
            inputs["var_names"] = None
            inputs["_var_names_joined"] = joined
    return inputs


def _names_split(inputs):
    joined = inputs.pop("_var_names_joined", None) if isinstance(inputs, dict) else None
    if joined is not None:
        inputs["var_names"] = joined.split("\0")
    return inputs


# Where the hand-over holds arrays: (key, position in a matrix's parts or None).
_ARRAY_PLACES = (("c", None), ("bounds", None), ("integrality", None)) + tuple((k, i) for k in ("A_ub", "A_eq") for i in range(3))


def _each_array(inputs, turn):
    """`inputs` with each array in its places replaced by turn(array) (where
    turn gives None the array stays); the matrices' part tuples are made anew."""
    for key, at in _ARRAY_PLACES:
        value = inputs.get(key)
        if at is None:
            new = turn(value)
            if new is not None:
                inputs[key] = new
        elif isinstance(value, tuple):
            new = turn(value[at])
            if new is not None:
                inputs[key] = value[:at] + (new,) + value[at + 1:]
    return inputs


def _is_triple(value):
    """An array as _solver_inputs makes it with `buffers`: (format, shape, bytearray)."""
    return (type(value) is tuple and len(value) == 3 and type(value[0]) is str and type(value[1]) is tuple
            and isinstance(value[2], (bytearray, memoryview)))


def _arrays_in(inputs):
    """`inputs` with its (format, shape, buffer) triples as NumPy arrays over
    the same memory (nothing is copied)."""
    def turn(value):
        if not _is_triple(value):
            return None
        import numpy as np

        form, shape, buffer = value
        return np.frombuffer(buffer, dtype=np.dtype(form)).reshape(shape)

    return _each_array(inputs, turn)


# The hand-over's file: the number of its parts, their sizes (8 bytes each,
# little-endian), then the parts, each from a multiple of _ALIGN: the pickle,
# then the buffers of the arrays it holds, written as they are (out of band).
_ALIGN = 64


def _packed(inputs):
    """The parts of the hand-over's file (see _ALIGN) for `inputs`: the arrays
    (the objective, the bounds, the matrices) go into it once, from their own
    memory, instead of being copied into the pickle and again into the file,
    and out of it without a copy (see _unpacked)."""
    def out_of_band(value):  # a triple's bytes go beside the pickle, as an array's do
        return (value[0], value[1], pickle.PickleBuffer(value[2])) if _is_triple(value) else None

    buffers = []
    inputs = _each_array(dict(_names_joined(inputs)), out_of_band)
    payload = pickle.dumps(inputs, protocol=5, buffer_callback=buffers.append)
    parts = [memoryview(payload)] + [b.raw() for b in buffers]
    head = len(parts).to_bytes(8, "little") + b"".join(p.nbytes.to_bytes(8, "little") for p in parts)
    out, at = [head], len(head)
    for part in parts:
        pad = -at % _ALIGN
        if pad:
            out.append(bytes(pad))
        out.append(part)
        at += pad + part.nbytes
    return out


def _unpacked(view):
    """The inputs in the hand-over's file `view` (a memoryview of a map of it)
    as _packed wrote them; the arrays use the map's memory (a private map:
    one the closing block writes into is copied where it writes)."""
    count = int.from_bytes(view[:8], "little")
    at, parts = 8 + 8 * count, []
    for k in range(count):
        size = int.from_bytes(view[8 + 8 * k:16 + 8 * k], "little")
        at += -at % _ALIGN
        if at + size > len(view):
            raise ValueError("the hand-over is cut short")
        parts.append(view[at:at + size])
        at += size
    return _arrays_in(_names_split(pickle.loads(parts[0], buffers=parts[1:])))


def _end_with(parent):
    """In a forked child: the child ends when `parent` does, also when the
    parent is killed (SIGTERM, SIGKILL) and cannot end it itself; a child
    left compiling a large model would hold its memory and a core for
    nothing. Linux sends the child SIGKILL when its parent ends
    (PR_SET_PDEATHSIG); elsewhere a thread of the child looks for the
    parent twice a second."""
    try:
        import ctypes

        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        prctl = None
    if prctl is not None and prctl(1, signal.SIGKILL, 0, 0, 0) == 0:  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # the parent ended before it was asked
            os._exit(1)
        return

    def watch():
        import time

        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(1)

    threading.Thread(target=watch, name="quillon-parent-watch", daemon=True).start()


# The child's progress (see src/core/run_progress.hpp): writes, phase,
# constraint, constraints, rows, as 64-bit integers in the machine's order,
# then the front end's text (UTF-8, ended by a zero byte) in the rest of the
# buffer's _PROGRESS_BYTES.
_PROGRESS = __import__("struct").Struct("@5q")
_PROGRESS_BYTES = 256
_FRONT_END, _GENERATING, _CONSTRAINTS, _HAND_OVER = 1, 2, 3, 4


def _tell(progress, phase):
    """The child's phase written for its parent's progress line."""
    if progress is not None:
        writes = _PROGRESS.unpack_from(progress)[0]
        if len(progress) > _PROGRESS.size:
            progress[_PROGRESS.size] = 0  # no text of the front end's
        _PROGRESS.pack_into(progress, 0, writes + 1, phase, 0, 0, 0)


def _progress_writers():
    """The `_progress_into` of each module that writes into the buffer: the
    front end's (where it has one: a front end not built, or one standing in
    for it, tells nothing) and the generator's."""
    from . import tamsworth

    try:
        from . import quillon_core
    except ImportError:
        quillon_core = None
    front = getattr(quillon_core, "_progress_into", None)
    return ([front] if callable(front) else []) + [tamsworth._progress_into]


def _front_end_text(progress):
    """The front end's text in a progress buffer ("" for none), read again
    while a write moves the count under it."""
    if len(progress) <= _PROGRESS.size:
        return ""
    for _ in range(3):
        before = _PROGRESS.unpack_from(progress)[0]
        raw = progress[_PROGRESS.size:]
        again = progress[_PROGRESS.size:]
        if raw == again and _PROGRESS.unpack_from(progress)[0] == before:
            break
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def _described(progress):
    """What a progress buffer says, as (stage, text) for a progress line: the
    stage names the part of the run its time counts from (the front end, the
    generator, the hand-over), the text what the line says; None before
    anything was written or once the buffer is closed."""
    try:
        writes, phase, k, n, rows = _PROGRESS.unpack_from(progress)
        said = _front_end_text(progress) if phase == _FRONT_END else ""
    except (ValueError, TypeError):  # closed
        return None
    if writes == 0:
        return None
    if phase == _FRONT_END:
        if not said:
            return "front end", "the front end was reading the model and its data"
        steps = f", {rows:,} steps so far" if rows > 0 else ""  # a script's, as it runs
        return "front end", f"the front end was {said}{steps}"
    if phase == _CONSTRAINTS and n > 0:
        return "generator", f"the generator was making constraint {k} of {n}, {rows:,} rows so far"
    if phase in (_GENERATING, _CONSTRAINTS):
        return "generator", "the generator was making the model"
    if phase == _HAND_OVER:
        return "hand-over", "the generator's arrays were being handed over"
    return None


# How often a progress callback of the library is given the run's progress, in seconds.
PROGRESS_EVERY = 0.25


@contextlib.contextmanager
def _progress_in_process(state, callback=None):
    """The progress of a front end and generator run in this process, told as
    the command's child tells it (the generator writes into the same buffer,
    see src/tamsworth/progress.hpp): state["watched"] reads it for a progress
    line, and `callback(stage, text)`, when given, is called from a thread of
    its own with what the run is doing each time that changes (at most every
    PROGRESS_EVERY seconds; the generator lets the thread run now and then).
    Yields the buffer, for _tell."""
    writers = _progress_writers()
    try:
        progress = mmap.mmap(-1, _PROGRESS_BYTES)
    except (OSError, ValueError):
        yield None
        return
    stop = threading.Event()
    watcher = None
    try:
        _tell(progress, _FRONT_END)
        for into in writers:
            into(progress, True)
        state["watched"] = lambda: _described(progress)
        if callback is not None:
            def watch():
                said = None
                while not stop.wait(PROGRESS_EVERY):
                    now = _described(progress)
                    if now is not None and now != said:
                        said = now
                        callback(*now)

            watcher = threading.Thread(target=watch, name="quillon-progress", daemon=True)
            watcher.start()
        yield progress
    finally:
        for into in writers:
            into(None)
        state.pop("watched", None)
        stop.set()
        if watcher is not None:
            watcher.join()
        progress.close()


@contextlib.contextmanager
def _letting_go():
    """While a run's deadline holds: the front end and the generator, run in
    this thread (a `main` block's, the CP lowering's), let other threads take
    the interpreter's lock now and then, as they do for a progress line (they
    write into a buffer nobody reads), so that the thread waiting for them
    can end the run at its deadline."""
    if not _deadline.active():
        yield
        return
    try:
        buffer = mmap.mmap(-1, _PROGRESS_BYTES)
    except (OSError, ValueError):
        yield
        return
    writers = _progress_writers()
    try:
        for into in writers:
            into(buffer, True)
        yield
    finally:
        for into in writers:
            into(None)
        buffer.close()


# What the forked child writes on its pipe once its hand-over is complete
_HANDED_OVER = b"\1"


class _Aside:
    """The front end and the generator run in a forked child while this
    process imports the solver's modules (the generator holds the
    interpreter's lock, so a thread would not overlap them). The child needs
    none of them: it writes what `_solver_inputs` hands over, made without
    NumPy and pickled (its arrays beside the pickle, see _packed), into an
    anonymous memory file, then one byte on a pipe once the
    file and its warnings are written whole, and ends; this process, once it
    has imported the solver's modules, waits for that byte (not for the
    child's end: tearing down the heap of a large model takes a quarter of a
    second), reads the file and runs the script's closing block against it as
    an in-process solve does; the child is reaped when the solve is closed.
    Whatever the child cannot deliver (an error in the model, a child that
    died, before the byte) is left to the in-process path, which raises the
    same error exactly as it would have without the child."""

    def __init__(self, model_text, data_text, model_name, data_name, solver, include_dirs=None):
        self.pid = None
        self.mem = None
        self.done = None  # the pipe's end the child's byte comes on
        self.progress = None
        if not (compile_aside and hasattr(os, "fork") and hasattr(os, "memfd_create")
                and threading.active_count() == 1):
            return
        if not flush_streams():  # nothing buffered may be written twice
            return
        try:
            mem = os.memfd_create("quillon-hand-over")
        except OSError:
            return
        try:
            done, told = os.pipe()
        except OSError:
            os.close(mem)
            return
        try:  # shared with the child: how far it has come (see watched)
            self.progress = mmap.mmap(-1, _PROGRESS_BYTES)
        except (OSError, ValueError):
            self.progress = None
        parent = os.getpid()
        try:
            pid = os.fork()
        except OSError:
            for fd in (mem, done, told):
                os.close(fd)
            return
        if pid == 0:
            os.close(done)
            _end_with(parent)
            self._child(mem, told, model_text, data_text, model_name, data_name, solver, include_dirs,
                        self.progress)
        os.close(told)  # the child's end alone: its end (or death) is the end of the pipe
        self.pid, self.mem, self.done = pid, mem, done

    @staticmethod
    def _child(fd, told, model_text, data_text, model_name, data_name, solver, include_dirs, progress=None):
        status = 1
        try:
            signal.signal(signal.SIGINT, signal.SIG_DFL)  # an interrupt ends the child at once
            from ._terminal import forget_inherited_warnings

            forget_inherited_warnings()
            gc.disable()  # as in generate_code: the heap only grows until the child ends
            _tell(progress, _FRONT_END)
            if progress is not None:
                for into in _progress_writers():  # the front end and the generator tell their stages from here on
                    into(progress)
            with _blas_single_threaded():  # NumPy is loaded here only for the margins narrowed
                inputs = _generated_inputs(model_text, data_text, model_name, data_name, solver, include_dirs,
                                           lambda: _tell(progress, _HAND_OVER), buffers=True)
            for part in _packed(inputs):
                view = memoryview(part).cast("B")
                while view:
                    view = view[os.write(fd, view):]
            from ._terminal import report_warnings

            report_warnings()  # a child that fails leaves its warnings to the in-process run
            if flush_streams():  # the warnings are out before the parent goes on
                os.write(told, _HANDED_OVER)
                status = 0
        except BaseException:  # noqa: B036 - the parent reproduces it in process
            pass
        finally:
            flush_streams()  # the generator's warnings
            os._exit(status)

    def watched(self):
        """What the child is doing, as (stage, text) for a progress line (see
        _described); None before the child has said anything, or without a
        child."""
        if self.progress is None or self.pid is None:
            return None
        return _described(self.progress)

    def inputs(self):
        """The child's hand-over once it has written it whole, or None (the
        child failed, was ended, or was not made). A child that ends without
        saying so is reaped here; one that said so is reaped by close()."""
        if self.pid is None:
            return None
        # the reader owns the file and the pipe from here on
        mem, self.mem = self.mem, None
        done, self.done = self.done, None
        try:
            if os.read(done, 1) != _HANDED_OVER:  # the end of the pipe: the child failed or died
                self.reap()
                return None
            size = os.fstat(mem).st_size
            if size == 0:
                return None
            return _unpacked(memoryview(mmap.mmap(mem, size, access=mmap.ACCESS_COPY)))
        except Exception:  # a truncated hand-over: the in-process path decides
            return None
        finally:
            os.close(mem)
            os.close(done)

    def reap(self, end=False):
        """Waits for the child (ended first when `end`) and returns its exit
        status; the status known already once it has been reaped."""
        pid = self.pid
        if pid is None:
            return self.status
        try:
            done, status = os.waitpid(pid, os.WNOHANG) if end else (0, 0)
            if done == 0:
                if end:
                    os.kill(pid, signal.SIGKILL)
                done, status = os.waitpid(pid, 0)
            self.status = os.waitstatus_to_exitcode(status)
        except (ChildProcessError, ProcessLookupError):  # reaped by the other thread
            pass
        self.pid = None
        return self.status

    def close(self):
        """The child ended and reaped, the file closed unless a reader took it."""
        self.closed = True
        self.reap(end=True)
        if self.progress is not None:
            self.progress.close()
            self.progress = None
        for fd in (self.mem, self.done):
            if fd is not None:
                os.close(fd)
        self.mem = self.done = None

    status = 1
    closed = False


def _answer_at_deadline(results):
    """A solve's answer once the run's deadline has passed: the solver's
    answer where it gave one (stopped at the deadline, as a time limit's),
    else TIME_LIMIT without a point."""
    if isinstance(results, dict):
        return _deadline.as_time_limit(results)
    return _deadline.time_limit_answer()


def _cp_solve(model_text, data_text, model_name, data_name, settings=None):
    """The CP back end: the front end in CP mode, the C++ lowering, CP-SAT
    (with the time limit, threads, gaps and seed of `settings`)."""
    from . import _cpsat

    check_solver("cpsat")
    state = {"doing": "the front end and the CP lowering were reading the model", "at_deadline": _answer_at_deadline}

    def work():
        with _letting_go():
            typed = _cpsat.lower_texts(model_text, data_text, model_name, data_name)
        state["doing"] = f"the solver (CP-SAT) was solving the model ({len(typed['lb'])} variables)"
        try:
            given = _deadline.limited(settings)
            state["grace"] = True
            results = _cpsat.solve_typed(typed, given.get("time_limit"), given.get("threads"), given)
        except _cpsat.CpSolveError as e:
            raise SolveError(str(e)) from None
        state["doing"] = "the solution was being written into the workbooks"
        return _cpsat.write_sheets(typed, results)

    return _interruptible(work, state)


def _solved_by_cp(model_text, solver, model_name):
    """True when the CP back end solves this model: asked for by name, or the
    model says `using CP;` and the default solver was asked for."""
    if check_solver(solver).back_end == "cp":
        return True
    if solver != __getattr__("SOLVERS")[0].key:
        return False
    return _frontend.uses_cp(model_text, model_name)


def _with_line(error, sources):
    """The placed SolveError with the line of its place from `sources`
    ((name, text) of the files the solve read), when it names one of them."""
    if isinstance(error, SolveError) and error.lineno is not None and error.text is None:
        for name, text in sources:
            if name is not None and text is not None and _frontend.shown_name(name) == error.filename:
                lines = text.splitlines()
                if 1 <= error.lineno <= len(lines):
                    error.text = lines[error.lineno - 1]
                break
    return error


def solve_texts(model_text, data_text=None, solver="scipy", model_name=None, data_name=None, include_dirs=None,
                settings=None, progress=None):
    """Compiles model and data text with the front end and solves the model;
    the front end's errors name `model_name` and `data_name` (file paths).
    `data_text` may be a list of texts (several data files, `data_name` then
    a list of their paths); `include_dirs` are the folders `include` may read
    besides the model's and the data files' ("*" any, "-" none). A model that
    says `using CP;` is solved by the CP back end (CP-SAT).
    `settings` ({name: value} of `_settings.SETTINGS`: time_limit, gap,
    abs_gap, threads) win over those the model's execute blocks give.
    `progress`, a callable, is told what the front end and the generator are
    doing as `progress(stage, text)` (stage "front end", "generator" or
    "hand-over"; text as the command's progress line says it) each time that
    changes, at most every PROGRESS_EVERY seconds, from a thread of its own."""
    try:
        with _deadline.run(_settings.checked(settings).get("time_limit")):
            return with_printed(_solve_texts(model_text, data_text, solver, model_name, data_name, include_dirs,
                                             settings, progress), "")
    except SolveError as e:
        sources = ((model_name, model_text),)
        if isinstance(data_text, (list, tuple)):
            sources += tuple(zip(data_name, data_text))
        else:
            sources += ((data_name, data_text),)
        raise _with_line(e, sources)


def _solve_texts(model_text, data_text, solver, model_name, data_name, include_dirs=None, settings=None,
                 progress=None):
    check_solver(solver)
    settings = _settings.checked(settings)
    if isinstance(model_text, str) and not has_main(model_text) and has_post(model_text) and \
            runs_script(model_text, solver, model_name):
        # post-processing (blocks or declarations after the model): OPL's own flow, as `solve` runs it
        if data_text is None:
            data = []
        elif isinstance(data_text, (list, tuple)):
            data = [(str(n), t) for n, t in zip(data_name, data_text)]
        else:
            data = [(str(data_name or "<data>"), data_text)]
        return run_main_texts(model_text, data, solver=solver, model_name=str(model_name) if model_name else None,
                              settings=settings, include_dirs=include_dirs)
    if isinstance(model_text, str) and _solved_by_cp(model_text, solver, model_name):
        return _cp_solve(model_text, data_text, model_name, data_name, settings)
    # The child is made first, whatever the length of the text (a short text
    # can make a large model): it compiles while this process imports the
    # solver's modules; its memory ends with it, and Ctrl-C is answered at once
    # (the generator holds the interpreter's lock until it is done, so in
    # process an interrupt would wait for it).
    aside = _Aside(model_text, data_text, model_name, data_name, solver, include_dirs)
    try:
        _solver_modules(solver)  # while the child compiles
        state = {"doing": "the front end and the generator were reading the model", "watched": aside.watched,
                 "at_deadline": _answer_at_deadline}

        def work():
            inputs = aside.inputs()
            state.pop("watched", None)  # the child has handed over, or ended
            if aside.closed:  # interrupted: nobody waits for the answer
                return None
            if inputs is not None:
                with _collector_paused():
                    return _run_inputs(inputs, solver, state, settings)
            with _collector_paused():
                with _progress_in_process(state, progress) as buffer:
                    inputs = _generated_inputs(model_text, data_text, model_name, data_name, solver, include_dirs,
                                               lambda: _tell(buffer, _HAND_OVER))
                return _run_inputs(inputs, solver, state, settings)

        return _interruptible(work, state)
    finally:
        aside.close()


def with_printed(results, printed):
    """The answer as every solve returns it: `printed`, the text the model's
    execute and main blocks printed, in order ("" when none), and `post_data`,
    the data its post-processing computed ({} when none)."""
    if isinstance(results, dict):
        results["printed"] = printed
        results.setdefault("post_data", {})
    return results


def solve(model_path, data_path=None, solver="scipy", include_dirs=None, settings=None, config=None, progress=None,
          write=None):
    """Solves the model in `model_path` with the data in `data_path` (None for a
    model without a data file, or a list of data files read in order as one
    data set; `include_dirs` as solve_texts takes them) and returns the
    results dictionary: `status`, `objective_value`, `solution` (column name
    to value), `best_bound` and `gap` with a point, `stats` and, when the
    solver did not succeed or stopped short of the optimum, `message`.
    `model_path` may be a project (a folder with a .oplproject file, or that
    file): its run configuration `config` (None: the default) names the
    model, data and settings files. `settings` ({name: value}: time_limit,
    gap, abs_gap, threads; see `_settings.SETTINGS`) win over those of the
    settings files, which win over those the model's execute blocks give.
    A solve stopped by a limit reports TIME_LIMIT (or GAP_LIMIT) with the
    best point found, checked as any answer. A model with a `main` block runs
    it (run_main_texts): the results are those of its last solve, with `solves`.
    `progress` as solve_texts takes it. The results hold `printed`, the text
    the model's execute and main blocks printed, and `post_data`, the data
    its post-processing computed (with_printed); what a model run by its
    scripts prints also goes to `write` (standard output by default) as it
    prints (run_main_texts)."""
    check_solver(solver)
    model_path, paths, file_settings = _frontend.run_inputs(model_path, data_path, config, include_dirs)
    settings = _settings.checked({**file_settings, **(settings or {})})
    with _deadline.run(settings.get("time_limit")):
        return _solve_files(model_path, paths, data_path, solver, include_dirs, settings, progress, write)


def _solve_files(model_path, paths, data_path, solver, include_dirs, settings, progress, write):
    if len(paths) == 1 and not isinstance(data_path, (list, tuple)):
        paths = paths[0]
    model_text = _read(model_path)
    data_text, data_name = _frontend.read_data(paths or None)
    data_texts = data_text if isinstance(data_text, list) else [data_text]
    if runs_script(model_text, solver, str(model_path), data_texts):
        # the model's main block drives the solves; what it prints goes to standard output
        if data_text is None:
            data = []
        elif isinstance(data_text, list):
            data = [(str(n), t) for n, t in zip(data_name, data_text)]
        else:
            data = [(str(data_name), data_text)]
        return run_main_texts(model_text, data, solver=solver, model_name=str(model_path), write=write,
                              settings=settings, include_dirs=include_dirs)
    return solve_texts(model_text, data_text, solver=solver, model_name=model_path, data_name=data_name,
                       include_dirs=include_dirs, settings=settings, progress=progress)


# `main {` as a statement, and what hides it: strings and comments
_MAIN = re.compile(r"(?<![A-Za-z0-9_.])main\s*\{")
_HIDING = re.compile(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/', re.S)


def file_has_main(path, solver=None):
    """Whether the model file is run through its scripts with `solver` (None:
    the default; runs_script); what reading it warns of is told by the run
    that reads it again."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return runs_script(_frontend.read_source(path), solver, str(path))


def file_run_kind(path, solver=None, config=None, include_dirs=None):
    """How the command runs the model file with `solver` (None: the default):
    "main" for a model with a `main` block, "script" for one run through its
    other blocks (runs_script), None for a plain solve. A project's is its
    run configuration `config`'s model's (None: the default one), its files
    read where `include_dirs` allow as the run reads them."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if _frontend.is_project(path):
            path = _frontend.run_inputs(path, None, config, include_dirs)[0]
        text = _frontend.read_source(path)
        if not runs_script(text, solver, str(path)):
            return None
    return "main" if has_main(text) else "script"


# the objective or the constraints, and an `execute` block after them (a post-processing block)
_MODEL_PART = re.compile(r"(?<![A-Za-z0-9_.])(?:minimize|maximize|subject\s+to|constraints)\b")
_EXECUTE = re.compile(r"(?<![A-Za-z0-9_.])execute\s*(?:[A-Za-z_][A-Za-z0-9_]*\s*)?\{")


# a decision or a decision expression's name where it is declared (`dvar float+ x[...]`, `dexpr int d = ...`)
_DECISION_NAME = re.compile(r"(?<![A-Za-z0-9_.])(?:dvar|dexpr)\s+[A-Za-z_][A-Za-z0-9_]*\+?\s+([A-Za-z_][A-Za-z0-9_]*)")
# statements after the model that declare no data
_NOT_DATA = re.compile(r"\s*(?:execute|tuple|subject|constraints|constraint|minimize|maximize|dvar|dexpr|using|main|"
                       r"include|assert|[A-Za-z_][A-Za-z0-9_]*\s*(?:\[[^;]*?\])?\s*:)\b")


def _post_declarations(plain, start):
    """Whether a statement of the model text `plain` (comments and strings
    blanked) after `start` declares data whose value reads a decision or a
    decision expression, or data declared so before it."""
    read = set(_DECISION_NAME.findall(plain))
    if not read:
        return False
    statements, depth, begin = [], 0, start
    for at in range(start, len(plain)):
        c = plain[at]
        if c in "{([":
            depth += 1
        elif c in "})]":
            depth -= 1
            if depth == 0 and c == "}":
                statements.append(plain[begin:at + 1])
                begin = at + 1
        elif c == ";" and depth == 0:
            statements.append(plain[begin:at + 1])
            begin = at + 1
    for text in statements:
        if "=" not in text or _NOT_DATA.match(text):
            continue
        head, _, value = text.partition("=")
        if any(re.search(rf"(?<![A-Za-z0-9_.]){re.escape(n)}(?![A-Za-z0-9_])", value) for n in read):
            return True
    return False


def has_post(model_text):
    """Whether the model text holds, after its objective or constraints
    (outside comments and strings), an `execute` block (a post-processing
    block) or a data declaration whose value reads the solution (a
    post-processing declaration)."""
    if "execute" not in model_text and "dvar" not in model_text:
        return False
    plain = _HIDING.sub(lambda m: " " * len(m.group(0)), model_text)
    part = _MODEL_PART.search(plain)
    if not part:
        return False
    return bool(_EXECUTE.search(plain, part.end())) or _post_declarations(plain, part.start())


_DECISION = re.compile(r"(?<![A-Za-z0-9_.])dvar\b")


_SHEET_WRITE = re.compile(r"(?<![A-Za-z0-9_.])SheetWrite\s*\(")


def blocks_only(model_text, data_texts=()):
    """Whether the model is made of data and `execute` blocks only: no main
    block, no decision, no objective, no constraints (outside comments and
    strings), and an execute block or data (`data_texts`) that writes into a
    workbook (SheetWrite). Such a model is a script: its blocks run, its data
    is written, and nothing is solved."""
    writes = [t for t in data_texts if t and "SheetWrite" in t]
    if "execute" not in model_text and not writes:
        return False
    plain = _HIDING.sub(lambda m: " " * len(m.group(0)), model_text)
    if _MAIN.search(plain) or _MODEL_PART.search(plain) or _DECISION.search(plain):
        return False
    return bool(_EXECUTE.search(plain)) or any(
        _SHEET_WRITE.search(_HIDING.sub(lambda m: " " * len(m.group(0)), t)) for t in writes)


def runs_script(model_text, solver=None, model_name=None, data_texts=()):
    """Whether the model is run through its scripts with `solver` (None: the
    default): a `main` block, or post-processing blocks, which run after a
    solve that found a solution as OPL runs them (generate, solve, the blocks
    in order), their printing on standard output and the results as a main
    block's, the post-processing declarations evaluated at the point before
    the blocks run (the CP back end's models as the others); or a model of
    execute blocks only (blocks_only). The CP back end asked for by name for a
    model that does not say `using CP;` runs no post-processing."""
    if has_main(model_text) or blocks_only(model_text, data_texts):
        return True
    if not has_post(model_text):
        return False
    # the CP back end asked for by name for a model that does not say `using CP;` solves it as it stands,
    # its post-processing skipped with the front end's warning
    return check_solver(solver or __getattr__("SOLVERS")[0].key).back_end != "cp" or \
        _frontend.uses_cp(model_text, model_name or "<model>")


def has_main(model_text):
    """Whether the model text holds a `main` block (outside comments and strings)."""
    if "main" not in model_text:
        return False
    return bool(_MAIN.search(_HIDING.sub(lambda m: " " * len(m.group(0)), model_text)))


def run_main_texts(model_text, data=(), solver="scipy", model_name=None, write=None, settings=None, include_dirs=None):
    """Runs the `main` block of the model: the script generates and solves as
    it says, each solve in process with `solver`. `data` is a sequence of
    (name, text) of the data files given with the model (thisOplModel's data);
    files the script names are read relative to the model's folder. What the
    script prints goes to `write` (standard output by default), as it prints.
    Returns the results of the last solve with `solves`, the results of every
    solve in order, and `printed`, all the script printed (with_printed);
    None where the model has no main block. A model of
    execute blocks only (blocks_only) runs them and answers NOT_SOLVED with no
    solve. `settings` (the command line's, by our names) win over those the
    script sets, but for the time limit: it bounds the whole run, and a
    limit the script sets is that solve's, within what is left of the run.
    The files the script writes (IloOplOutputFile) are under the model's
    folder, the working folder or one of `include_dirs` ("*": any folder);
    those it reads (IloOplInputFile, IloOplModelSource, IloOplDataSource)
    where `include` reads: under the folders of the model and data files or
    one of `include_dirs`."""
    check_solver(solver)
    ours = _settings.checked(settings)
    with _deadline.run(ours.get("time_limit")):
        return _run_main_texts(model_text, data, solver, model_name, write, ours, include_dirs)


def _run_main_texts(model_text, data, solver, model_name, write, ours, include_dirs):
    from . import _kept, _sensitivity
    from .quillon_core import _run_main

    _solver_modules(solver)
    model_dir = os.path.dirname(os.path.abspath(model_name)) if model_name else os.getcwd()
    shown = write
    if shown is None:
        def shown(text):
            sys.stdout.write(text)
            sys.stdout.flush()
    chunks = []  # all the script printed, for the answer

    def write(text):
        chunks.append(text)
        shown(text)

    if blocks_only(model_text, [t for _, t in data]):
        # nothing to solve: the blocks run in order, printing as they go, and the answer says no solve was made
        from .quillon_core import _run_blocks

        state = {"doing": "the execute blocks were running"}
        allowed = None if include_dirs is None else [os.fspath(d) for d in include_dirs]
        _interruptible(lambda: _run_blocks(model_text, model_name or "<model>", list(data), write, model_dir, allowed,
                                           _frontend.read_source), state)
        return with_printed({"status": "NOT_SOLVED", "objective_value": None, "solution": None, "solves": []},
                            "".join(chunks))

    kept = []  # [generator, hand-over, Kept or None] of the models generated last, newest first

    ended = []  # the results of the solves made so far, for an answer at the deadline

    def solve_one(generator, bounds, script_settings, changes=None):
        _interrupt.was_stopped()
        results = _solve_one(generator, bounds, script_settings, changes)
        ended.append(results)
        if _interrupt.was_stopped():
            # Ctrl-C stopped this solve: the run ends here, with its answer (the best point so far), as a
            # single solve does; the script does not go on
            answer = {k: v for k, v in results.items() if k != "_sensitivity"} if isinstance(results, dict) else None
            raise SolveInterrupted("interrupted while the main block was solving", answer)
        return results

    def _solve_one(generator, bounds, script_settings, changes=None):
        with _collector_paused():
            entry = next((e for e in kept if e[0] is generator), None)
            if entry is None:
                entry = [generator, _inputs_of(generator, solver, model_text), None]
                kept.insert(0, entry)
                del kept[4:]  # a model generated again drops its old generator
            inputs = entry[1]
            try:
                sides, coefs = _kept.resolve(inputs, changes)
            except _kept.ChangeError as e:
                raise ValueError(str(e)) from None
            # the engine's settings the settings table knows (cplex.tilim, ...), under their names
            given = {}
            for name, value in (script_settings or {}).items():
                setting = _settings.of_model_name(name)
                if setting is not None:
                    given[setting.name] = value
            # the run's time limit is the run's (its deadline), not each solve's
            given.update({k: v for k, v in ours.items() if k != "time_limit" or not _deadline.active()})
            given = _deadline.limited(given)
            # the objective's coefficients the script set: the model is solved anew (the kept models keep theirs)
            objective = (changes or {}).get("obj") or {}
            if isinstance(entry[2], _kept.Kept) and not objective:
                # only bounds, sides or coefficients changed: HiGHS's kept model takes them in place, with the
                # settings of this solve
                answer = entry[2].solve(bounds, sides, coefs, _settings.checked(given))
                if answer is not None:
                    results, results["_sensitivity"] = answer
                    return results
            work = _kept.changed_inputs(inputs, bounds, sides, coefs)
            if objective:
                import numpy as np

                index = {str(n): k for k, n in enumerate(inputs["var_names"])}
                missing = [c for c in objective if c not in index]
                if missing:
                    raise ValueError(f"'cplex.setObjCoef()': the variable column '{missing[0]}' is not in the model")
                c = np.array(work["c"], dtype=float)
                sign = -1.0 if work.get("sense") == "maximize" else 1.0  # a maximized objective is kept negated
                for column, value in objective.items():
                    c[index[column]] = sign * float(value)
                work = dict(work, c=c)
            state = {"doing": _solving(work, solver)}
            seen = {}

            def watch(namespace):
                if isinstance(entry[2], _kept.KeptMip) and not objective:
                    # the closing block answers; its solves of the model go to the kept MIP, changed in place
                    entry[2].take(namespace, coefs)
                seen["namespace"] = namespace
                seen["recorder"] = _sensitivity.Recorder(namespace)

            try:
                results = _run_inputs(work, solver, state, _settings.checked(given), watch=watch)
            except SolveError as e:
                return {"status": "ERROR", "message": str(e), "objective_value": None, "solution": None}
            namespace, recorder = seen.get("namespace") or {}, seen.get("recorder")
            # what the script reads of the solve besides the results (kept apart from them by the run)
            results["_sensitivity"] = _sensitivity.sensitivity(work, namespace, recorder, results, solver)
            if objective:
                pass  # a changed objective is solved anew each time
            elif entry[2] is None and _kept.Kept.eligible(work, namespace, recorder, results, given):
                entry[2] = _kept.Kept(inputs)
            elif entry[2] is None and _kept.KeptMip.eligible(work, namespace, recorder):
                entry[2] = _kept.KeptMip(inputs, recorder)
            return results

    # what a script reads of the engine's settings it did not set (cplex.tilim): the run's, by the model's names
    solve_one.run_settings = {s.model: ours[s.name] for s in _settings.SETTINGS if s.name in ours and s.model}

    def read(path):
        return _frontend.read_source(path)

    def at_deadline(solves):
        # the solves made (without what the run keeps apart), the last one stopped by the deadline the answer
        if solves is not None:
            return solves[:-1] + [_deadline.as_time_limit(solves[-1])] if solves else solves
        made = [{k: v for k, v in r.items() if k != "_sensitivity"} if isinstance(r, dict) else r for r in ended]
        if made and isinstance(made[-1], dict) and made[-1].get("status") in ("TIME_LIMIT", "INTERRUPTED"):
            made[-1] = _deadline.as_time_limit(made[-1])
        else:
            made.append(_deadline.time_limit_answer())
        return made

    # the script runs on after a solve its limit stopped (each later solve has no time left): the grace past the
    # deadline lets it end on its own, as it ends without a limit
    state = {"doing": "the main block was running", "at_deadline": at_deadline, "grace": True}
    implicit = not has_main(model_text) and has_post(model_text)

    def run():
        # the CP back end's solves of the script take the caller's settings as the others do
        from ._cpsat import caller_settings

        with caller_settings(ours), _letting_go():
            return _run_main(model_text, model_name or "<model>", model_dir, list(data), solve_one, write, read,
                             implicit, None if include_dirs is None else [os.fspath(d) for d in include_dirs])

    solves = _interruptible(run, state)
    if solves is None:
        return None
    last = dict(solves[-1]) if solves else {"status": "NOT_SOLVED", "objective_value": None, "solution": None}
    last["solves"] = list(solves)
    if implicit and last.get("solution") is None:
        # OPL's own flow post-processes a solve that found a point only
        last["post_processing"] = "not run: the solve found no solution"
    return with_printed(last, "".join(chunks))


def run_main(model_path, data_paths=(), solver="scipy", write=None, settings=None, include_dirs=None):
    """run_main_texts over files: the model and its data files by path (a
    settings file among them gives its settings, below `settings`, the
    caller's); `include_dirs` as run_main_texts takes them."""
    model_path, paths, file_settings = _frontend.run_inputs(model_path, [p for p in data_paths if p] or None,
                                                            include_dirs=include_dirs)
    settings = _settings.checked({**file_settings, **(settings or {})})
    model_text = _read(model_path)
    data = [(str(p), _read(p)) for p in paths]
    return run_main_texts(model_text, data, solver=solver, model_name=str(model_path), write=write,
                          settings=settings, include_dirs=include_dirs)
