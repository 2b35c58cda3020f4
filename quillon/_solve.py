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
import io
import math
import os
import symtable
import sys
import types

from . import _aside, _deadline, _frontend, _interrupt, _progress, _run, _settings
from ._kinds import (blocks_only, check_solver, file_has_main, file_run_kind, has_main,  # noqa: F401 - the face
                     has_post, runs_script)
from ._helpers import helper_columns, set_apart  # noqa: F401 - the face
from ._run import PLACE as _PLACE, Run, SolveError, SolveInterrupted  # noqa: F401 - the errors are this module's face


def _read(path):
    return _frontend.read_source(path)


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
    state = Run("the generated script was running")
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


def _interruptible(work, state):
    """work() run as quillon._run.wait runs it, the run `state` (a Run) its
    state; a run of the command's own process parks what it leaves behind at
    its deadline."""
    return _run.wait(work, state, command_process)


def built_interruptibly(build, state):
    """build() (the front end and a generator at work, as for an export) as a
    solve's model is built in process: in a worker thread, the generator
    letting the interpreter go now and then (its progress buffer shared in
    process), so that Ctrl-C ends it at once with SolveInterrupted. `state`:
    the Run, or a dict of its fields."""
    state = Run.of(state)
    with _progress.in_process(state):
        return _interruptible(build, state)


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
    state = Run("the generator's arrays were handed to the solver")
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
                      buffers=False, write=None):
    """What the closing block of a solve in process reads, from the texts; with
    the strict comparisons' margins narrowed (quillon/_margins.py) where the
    generator chose one wider than the solver's tolerance. `generated` is
    called once the generator has made the model (the progress's next phase).
    With `buffers`, the arrays come as _solver_inputs makes them without NumPy
    (for _aside.packed) unless the margins were narrowed. What the execute blocks
    before the model print is the inputs' `printed`, and goes to `write` as
    they print when given."""
    from . import _margins

    chunks = []

    def printed(text):
        chunks.append(text)
        if write is not None:
            write(text)

    def build(say=printed):
        return _frontend.generate(model_text, data_text, model_name, data_name, script=False,
                                  include_dirs=include_dirs, write=say)[0]

    before = _margins.count()
    generator = build()
    if generated is not None:
        generated()
    inputs = _inputs_of(generator, solver, model_text, buffers)
    inputs["printed"] = "".join(chunks)
    if _margins.count() != before and not inputs["short_circuit"]:
        # built again with narrower margins: its blocks printed already
        _margins.with_levels(_aside.arrays_in(inputs), generator, lambda: build(lambda text: None))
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
    state.doing = _solving(inputs, solver)
    state.grace = True
    _execute(_block_code(inputs["block"]), "<quillon solve block>", namespace)
    results = set_apart(_results(namespace), inputs.get("helpers"))
    if isinstance(inputs.get("printed"), str):  # what the blocks before the model printed as it was built
        results["printed"] = inputs["printed"]
    if inputs.get("sheet_writes") and results.get("status") == "OPTIMAL":
        # the data's SheetWrite statements, only after a solve that succeeded
        from .quillon_core import write_sheets

        state.doing = "the solution was being written into the workbooks"
        try:
            write_sheets([w for w in inputs["sheet_writes"] if not w.get("post")], results.get("solution") or {})
        except Exception as e:
            keep_answer(e, results)
            raise
    return results


def keep_answer(error, results):
    """An error raised once the solve had reached its verdict (the solution
    written into a workbook or a file, a block run after the solve) goes with
    that answer as `error.answer` (with `printed` and `post_data`), which the
    command shows before the error: the answer is not lost with the run."""
    if isinstance(results, dict) and results.get("status") != "ERROR":
        try:
            error.answer = with_printed(results, results.get("printed") or "")
        except AttributeError:  # an exception that takes no attribute
            pass
    return error


# Set by the command line's `solve` command once it has parsed its arguments
# (an answer as JSON): the model is compiled in a child process while this one
# imports the solver's modules (see below).
compile_aside = False
# Set by the `quillon` command's entry point: the process is the command's own
# (nothing else of it waits on its threads, its output or its warnings).
command_process = False


def _answer_at_deadline(results):
    """A solve's answer once the run's deadline has passed: the solver's
    answer where it gave one (stopped at the deadline, as a time limit's),
    else TIME_LIMIT without a point."""
    if isinstance(results, dict):
        return _deadline.as_time_limit(results)
    return _deadline.time_limit_answer()


def _cp_solve(model_text, data_text, model_name, data_name, settings=None, write=None):
    """The CP back end: the front end in CP mode, the C++ lowering, CP-SAT
    (with the time limit, threads, gaps and seed of `settings`); what the
    blocks before the model print is the answer's `printed`, and goes to
    `write` as they print when given."""
    from . import _cpsat

    check_solver("cpsat")
    state = Run("the front end and the CP lowering were reading the model", at_deadline=_answer_at_deadline)
    chunks = []

    def printed(text):
        chunks.append(text)
        if write is not None:
            write(text)

    def work():
        with _progress.letting_go():
            typed = _cpsat.lower_texts(model_text, data_text, model_name, data_name, write=printed)
        state.doing = f"the solver (CP-SAT) was solving the model ({len(typed['lb'])} variables)"
        try:
            given = _deadline.limited(settings)
            state.grace = True
            results = _cpsat.solve_typed(typed, given.get("time_limit"), given.get("threads"), given)
        except _cpsat.CpSolveError as e:
            raise SolveError(str(e)) from None
        results["printed"] = "".join(chunks)
        state.doing = "the solution was being written into the workbooks"
        try:
            return _cpsat.write_sheets(typed, results)
        except Exception as e:
            keep_answer(e, results)
            raise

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
                settings=None, progress=None, write=None):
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
    changes, at most every quillon._progress.EVERY seconds, from a thread of its own.
    What the model's execute blocks print is the answer's `printed` (see
    `solve`), and goes to `write` as they print when given. An error raised
    once the solve had its answer carries it as `answer` (keep_answer)."""
    try:
        with _deadline.run(_settings.checked(settings).get("time_limit")):
            results = _solve_texts(model_text, data_text, solver, model_name, data_name, include_dirs, settings,
                                   progress, write)
            return with_printed(results, results.get("printed") or "" if isinstance(results, dict) else "")
    except SolveError as e:
        sources = ((model_name, model_text),)
        if isinstance(data_text, (list, tuple)):
            sources += tuple(zip(data_name, data_text))
        else:
            sources += ((data_name, data_text),)
        raise _with_line(e, sources)


def _solve_texts(model_text, data_text, solver, model_name, data_name, include_dirs=None, settings=None,
                 progress=None, write=None):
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
                              settings=settings, include_dirs=include_dirs, write=write)
    if isinstance(model_text, str) and _solved_by_cp(model_text, solver, model_name):
        return _cp_solve(model_text, data_text, model_name, data_name, settings, write)
    # The child is made first, whatever the length of the text (a short text
    # can make a large model): it compiles while this process imports the
    # solver's modules; its memory ends with it, and Ctrl-C is answered at once
    # (the generator holds the interpreter's lock until it is done, so in
    # process an interrupt would wait for it).
    def build_aside(progress):
        with _blas_single_threaded():  # NumPy is loaded in the child only for the margins narrowed
            return _generated_inputs(model_text, data_text, model_name, data_name, solver, include_dirs,
                                     lambda: _progress.tell(progress, _progress.HAND_OVER), buffers=True)

    aside = _aside.Aside(build_aside, compile_aside)
    try:
        _solver_modules(solver)  # while the child compiles
        state = Run("the front end and the generator were reading the model", watched=aside.watched,
                    at_deadline=_answer_at_deadline)

        def work():
            inputs = aside.inputs()
            state.watched = None  # the child has handed over, or ended
            if aside.closed:  # interrupted: nobody waits for the answer
                return None
            if inputs is not None:
                if write is not None and inputs.get("printed"):  # what the child's blocks printed
                    write(inputs["printed"])
                with _collector_paused():
                    return _run_inputs(inputs, solver, state, settings)
            with _collector_paused():
                with _progress.in_process(state, progress) as buffer:
                    inputs = _generated_inputs(model_text, data_text, model_name, data_name, solver, include_dirs,
                                               lambda: _progress.tell(buffer, _progress.HAND_OVER), write=write)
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
    prints (run_main_texts), and what the blocks before the model of one
    solved without its scripts print goes to `write` when given. An error
    raised once a solve had its answer (a block after the solve, a file or
    workbook that could not be written) carries that answer as `answer`,
    with `solves` for a model run by its scripts (keep_answer)."""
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
                       include_dirs=include_dirs, settings=settings, progress=progress, write=write)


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
    from . import _changes, _kept, _sensitivity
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

        state = Run("the execute blocks were running")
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
                sides, coefs = _changes.resolve(inputs, changes)
            except _changes.ChangeError as e:
                raise ValueError(str(e)) from None
            # the engine's settings the settings table knows (cplex.tilim, ...), under their names
            named = ((_settings.of_model_name(name), value) for name, value in (script_settings or {}).items())
            given = {setting.name: value for setting, value in named if setting is not None}
            # the run's time limit is the run's (its deadline), not each solve's
            given.update({k: v for k, v in ours.items() if k != "time_limit" or not _deadline.active()})
            given = _deadline.limited(given)
            relax = bool(changes and changes.get("relax"))
            objective = (changes or {}).get("obj") or {}  # the objective's coefficients the script set
            fresh = relax or bool(objective)  # solved anew: the kept models keep the model as generated
            if isinstance(entry[2], _kept.Kept) and not fresh:
                # only bounds, sides or coefficients changed: HiGHS's kept model takes them in place, with the
                # settings of this solve
                answer = entry[2].solve(bounds, sides, coefs, _settings.checked(given))
                if answer is not None:
                    results, results["_sensitivity"] = answer
                    return results
            work = _changes.changed_inputs(inputs, bounds, sides, coefs, relax, objective)
            state = Run(_solving(work, solver))
            seen = {}

            def watch(namespace):
                if isinstance(entry[2], _kept.KeptMip) and not fresh:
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
            if fresh:  # no kept model is made of a relaxation or of a changed objective
                results["relaxed"] = relax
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
    state = Run("the main block was running", at_deadline=at_deadline, grace=True)
    implicit = not has_main(model_text) and has_post(model_text)

    # the CP back end asked for by name solves every model the run generates, `using CP;` or not
    cp = check_solver(solver).back_end == "cp"

    def run():
        # the CP back end's solves of the script take the caller's settings as the others do
        from ._cpsat import caller_settings

        with caller_settings(ours), _progress.letting_go():
            return _run_main(model_text, model_name or "<model>", model_dir, list(data), solve_one, write, read,
                             implicit, None if include_dirs is None else [os.fspath(d) for d in include_dirs], cp)

    try:
        solves = _interruptible(run, state)
    except Exception as e:
        if not isinstance(e, KeyboardInterrupt):
            # the solves made before the error (the front end's `solves`, and the one whose writing failed)
            made = list(getattr(e, "solves", None) or [])
            if isinstance(getattr(e, "answer", None), dict):
                made.append(e.answer)
            if made and isinstance(made[-1], dict) and made[-1].get("status") != "ERROR":
                keep_answer(e, _main_answer(made, implicit, chunks))
        raise
    if solves is None:
        return None
    return _main_answer(solves, implicit, chunks)


def _main_answer(solves, implicit, chunks):
    """The answer of a run of the model's scripts: its last solve's results
    with `solves` (every solve's) and what the blocks printed."""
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
