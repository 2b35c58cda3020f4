"""Many solves at once: `quillon batch` and the library's `batch`.

A batch is a list of runs, each a model with its data files (a project's run
configuration resolved to those), its settings and its solver. Every run is
one in-process solve, as `quillon solve` makes it, in a worker process: a
local pool (concurrent.futures) by default, or the workers of a Dask cluster
(`client`, a dask.distributed.Client). A run carries the bytes of the files
it reads (model, data, settings files, the workbooks and CSV files its data
names, the files `include` names) to its worker, which lays them out in a
folder of its own, so workers need no shared folder; the files the run
writes there (a SheetWrite's workbook, a main block's output files) come back
with its record.

Each run ends as one record (see COLUMNS), appended to a JSON Lines file as
it comes in; its answer is kept beside it, in `<stem>.solutions/<key>.json`
as `quillon solve` prints it, and the files it wrote in
`<stem>.solutions/<key>.files/`. At the end the records are gathered into
`<stem>.csv` (and `<stem>.parquet` where pyarrow is installed). A batch run
again with `resume` skips the runs whose key is recorded already.

Nothing here is imported by `quillon solve`; Dask and pandas are imported
only when used.
"""
import csv
import glob
import io
import itertools
import json
import os
import re
import shutil
import sys
import tempfile
import time

COLUMNS = ("key", "model", "data", "config", "solver", "status", "objective", "bound", "gap", "seconds",
           "solve_seconds", "error", "warnings", "solution", "outputs", "worker", "finished")

_KEY_CHARS = re.compile(r"[^A-Za-z0-9._+-]+")
# the files a data file reads besides itself: workbooks and CSV files
_CONNECTION = re.compile(r'\b(?:SheetConnection|CSVConnection)\s+[A-Za-z_][A-Za-z0-9_]*\s*\(\s*"([^"?]*)')
_INCLUDE = re.compile(r'(?<![A-Za-z0-9_.])include\s+"([^"]+)"')


class BatchError(ValueError):
    """A batch that cannot be made: a jobs file or an option that is wrong."""


# ---- the runs ---------------------------------------------------------------------------

class Run(dict):
    """One run: `model` (a model file or a project), `data` (paths read in
    order as one data set; *.ops files are settings files), `config` (a
    project's run configuration), `settings` ({name: value}, as `solve`
    takes them), `solver` (a command-line name: highs, gurobi, cpsat) and
    `key` (the run's name in the table; made from the files when None)."""

    def __init__(self, model, data=(), config=None, settings=None, solver=None, key=None):
        if isinstance(data, (str, os.PathLike)):
            data = [data]
        super().__init__(model=os.fspath(model), data=[os.fspath(d) for d in data if d], config=config,
                         settings=dict(settings or {}), solver=solver, key=key)


def as_run(value):
    """A Run from a Run, a dict with its fields, a path (a model, or a
    project) or a sequence (model, data...)."""
    if isinstance(value, Run):
        return value
    if isinstance(value, dict):
        unknown = set(value) - {"model", "data", "config", "settings", "solver", "key"}
        if unknown:
            raise BatchError(f"a run has no field {', '.join(sorted(unknown))} (model, data, config, settings, "
                             "solver, key)")
        if not value.get("model"):
            raise BatchError("a run names no model")
        return Run(**value)
    if isinstance(value, (str, os.PathLike)):
        return Run(value)
    items = list(value)
    if not items:
        raise BatchError("a run names no model")
    return Run(items[0], items[1:])


def _stem(path):
    name = os.path.basename(os.path.normpath(os.fspath(path)))
    return os.path.splitext(name)[0] or name


def _clean(text):
    return _KEY_CHARS.sub("_", text).strip("_") or "run"


def keyed(runs):
    """The runs with a key each, unique: the run's own, else the stems of its
    data files joined with '+' (the model's stem where there are none; a
    run configuration's name after the project's), then the files' folders
    added where two runs would share one, then a number."""
    runs = [Run(**as_run(r)) for r in runs]
    # data files that every run reads (common data before each instance) name none of them
    common = set.intersection(*(set(r["data"]) for r in runs)) if len(runs) > 1 else set()

    def made(r, deep):
        def name(p):
            parts = os.path.normpath(p).split(os.sep)
            return "_".join(parts[-2:-1] + [_stem(p)]) if deep else _stem(p)
        data = [d for d in r["data"] if not d.lower().endswith(".ops")]
        data = [d for d in data if d not in common] or data
        text = "+".join(name(d) for d in data) if data else name(r["model"])
        if r["config"]:
            text = f"{name(r['model'])}.{r['config']}" + (f"+{text}" if data else "")
        return _clean(text)

    keys = [_clean(r["key"]) if r["key"] else made(r, False) for r in runs]
    taken = {}
    for k in keys:
        taken[k] = taken.get(k, 0) + 1
    keys = [made(r, True) if not r["key"] and taken[k] > 1 else k for r, k in zip(runs, keys)]
    seen = {}
    for r, k in zip(runs, keys):
        n = seen.get(k, 0) + 1
        seen[k] = n
        r["key"] = k if n == 1 else f"{k}-{n}"
    if len({r["key"] for r in runs}) != len(runs):
        raise BatchError("two runs have the same key: " +
                         ", ".join(sorted({r["key"] for r in runs if keys.count(r["key"]) > 1})))
    return runs


def project_runs(project, data=(), settings=None, solver=None):
    """One run for each run configuration of a project."""
    from .quillon_core import project_configs

    return [Run(project, data, c["name"], settings, solver) for c in project_configs(os.fspath(project))]


def read_jobs(path):
    """The runs of a jobs file: JSON Lines (one object a line: model, data,
    config, settings, solver, key) or CSV (a header; columns model, data
    (paths separated by ';' or spaces), config, solver, key and any setting
    by its name: time_limit, gap, abs_gap, threads, seed). Paths are read
    relative to the jobs file's folder."""
    from . import _settings

    folder = os.path.dirname(os.fspath(path))
    with open(path, encoding="utf-8") as f:
        text = f.read()
    place = lambda p: p if os.path.isabs(p) else os.path.normpath(os.path.join(folder, p))
    runs = []
    if os.fspath(path).lower().endswith((".jsonl", ".json", ".ndjson")) or text.lstrip().startswith("{"):
        for n, line in enumerate(text.splitlines(), 1):
            if not line.strip():
                continue
            try:
                value = json.loads(line)
            except json.JSONDecodeError as e:
                raise BatchError(f"{path}:{n}: not a JSON object: {e.msg}") from None
            if not isinstance(value, dict):
                raise BatchError(f"{path}:{n}: not a JSON object")
            try:
                run = as_run(value)
            except BatchError as e:
                raise BatchError(f"{path}:{n}: {e}") from None
            run["model"] = place(run["model"])
            run["data"] = [place(d) for d in run["data"]]
            runs.append(run)
        return runs
    names = {s.name for s in _settings.SETTINGS}
    reader = csv.DictReader(io.StringIO(text))
    fields = set(reader.fieldnames or ())
    unknown = fields - {"model", "data", "config", "solver", "key"} - names
    if "model" not in fields:
        raise BatchError(f"{path}: a CSV jobs file has a column 'model'")
    if unknown:
        raise BatchError(f"{path}: unknown column {', '.join(sorted(unknown))}")
    for n, row in enumerate(reader, 2):
        if not (row.get("model") or "").strip():
            raise BatchError(f"{path}:{n}: the row names no model")
        settings = {}
        for name in names & fields:
            cell = (row.get(name) or "").strip()
            if cell:
                try:
                    settings[name] = int(cell) if re.fullmatch(r"[+-]?\d+", cell) else float(cell)
                except ValueError:
                    raise BatchError(f"{path}:{n}: {name} is no number: {cell!r}") from None
        data = [place(d) for d in re.split(r"[;\s]+", row.get("data") or "") if d]
        runs.append(Run(place(row["model"].strip()), data, (row.get("config") or "").strip() or None, settings,
                        (row.get("solver") or "").strip() or None, (row.get("key") or "").strip() or None))
    return runs


# ---- what a run carries to its worker ----------------------------------------------------

def _resolved(run):
    """(model, data files, settings files) of a run, a project's run
    configuration resolved to its files."""
    from . import _frontend

    data = [d for d in run["data"] if not d.lower().endswith(".ops")]
    ops = [d for d in run["data"] if d.lower().endswith(".ops")]
    model = run["model"]
    if _frontend.is_project(model):
        chosen = _frontend.front_end_sources().project_run(model, run["config"])
        return chosen["model"], chosen["data"] + data, chosen["settings"] + ops
    if run["config"] is not None:
        raise BatchError(f"{model} is a model, not a project: a run configuration ({run['config']}) is chosen "
                         "from a project's .oplproject file")
    return model, data, ops


def _named_files(path, pattern, seen, found):
    """The files `pattern` names in the text of `path` (relative to its
    folder), and theirs, in turn."""
    try:
        with open(path, "rb") as f:
            text = f.read(64 << 20).decode("utf-8", "replace")
    except OSError:
        return
    for name in pattern.findall(text):
        full = name if os.path.isabs(name) else os.path.join(os.path.dirname(path), name)
        full = os.path.normpath(full)
        if full in seen or not os.path.isfile(full):
            continue
        seen.add(full)
        found.append(full)
        if pattern is _INCLUDE:
            _named_files(full, pattern, seen, found)


def _folders(top, root, most=1000):
    """The folders under the model's (relative to `root`): a run that writes
    its files into one of them finds it in its worker too."""
    found = []
    for where, dirs, _ in os.walk(top):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for d in dirs:
            found.append(os.path.relpath(os.path.join(where, d), root))
            if len(found) >= most:
                return found
    return found


def packed(run, solver_default, settings_default, include_dirs=None):
    """What a worker needs for a run: its files' bytes by their paths
    relative to a root folder, the order they are given in, and the names
    they are shown by (as given)."""
    from . import _solve

    solver = run["solver"] or solver_default
    if solver not in _solve.SOLVER_NAMES:
        raise BatchError(f"unknown solver {solver!r} (one of {', '.join(_solve.SOLVER_NAMES)})")
    model, data, ops = _resolved(run)
    given = [model] + data + ops
    for path, what in [(model, "model")] + [(d, "data") for d in data + ops]:
        problem = __import__("quillon._terminal", fromlist=["input_error"]).input_error(path, what)
        if problem is not None:
            raise BatchError(problem.removeprefix("Error: "))
    seen = {os.path.normpath(p) for p in given}
    extra = []
    _named_files(model, _INCLUDE, seen, extra)
    for d in data:
        _named_files(d, _INCLUDE, seen, extra)
        _named_files(d, _CONNECTION, seen, extra)
    absolute = [os.path.abspath(p) for p in given + extra]
    dirs = [os.path.abspath(d) for d in include_dirs or () if d not in ("*", "-")]
    root = os.path.commonpath([os.path.dirname(p) for p in absolute] + dirs)
    rel = [os.path.relpath(p, root) for p in absolute]
    files = {}
    for r, p in zip(rel, absolute):
        if r not in files:
            with open(p, "rb") as f:
                files[r] = f.read()
    settings = {**(settings_default or {}), **run["settings"]}
    return {
        "key": run["key"], "model": rel[0], "data": rel[1:1 + len(data) + len(ops)], "files": files,
        "folders": _folders(os.path.dirname(absolute[0]), root),
        "shown": dict(zip(rel, given + extra)), "root": root, "solver": run["solver"] or solver_default,
        "settings": settings,
        "include_dirs": None if include_dirs is None else [
            d if d in ("*", "-") else os.path.relpath(os.path.abspath(d), root) for d in include_dirs],
        "record": {"key": run["key"], "model": model, "data": data + ops, "config": run["config"],
                   "solver": run["solver"] or solver_default},
    }


# ---- a run in its worker ----------------------------------------------------------------------

def _shown(text, folder, job):
    """A message with the worker's paths written as the run's own."""
    names = sorted(((os.path.join(folder, r), s) for r, s in job["shown"].items()), key=lambda p: -len(p[0]))
    for inside, shown in names:
        text = text.replace(inside, shown)
    return text.replace(folder + os.sep, job["root"] + os.sep).replace(folder, job["root"])


def run_packed(job):
    """Runs one packed run in a folder of its own and returns its outcome:
    the record, the results (None for a failed run), what a main block
    printed, and the files the run wrote ({relative path: bytes})."""
    import socket

    from . import _kinds, _solve, _terminal

    folder = tempfile.mkdtemp(prefix="quillon-batch-")
    record = dict(job["record"], status=None, objective=None, bound=None, gap=None, seconds=None,
                  solve_seconds=None, error=None, warnings=None,
                  worker=f"{socket.gethostname()}:{os.getpid()}")
    results, printed, written = None, io.StringIO(), {}
    try:
        for rel in job.get("folders", ()):
            os.makedirs(os.path.join(folder, rel), exist_ok=True)
        for rel, content in job["files"].items():
            path = os.path.join(folder, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        model = os.path.join(folder, job["model"])
        data = [os.path.join(folder, d) for d in job["data"]]
        include_dirs = None if job["include_dirs"] is None else [
            d if d in ("*", "-") else os.path.join(folder, d) for d in job["include_dirs"]]
        warned = io.StringIO()
        start = time.perf_counter()
        try:
            key = _solve.solver_named(job["solver"]).key
            with _terminal.WarningReport(model, stream=warned):
                if _kinds.file_has_main(model, key):
                    results = _solve.run_main(model, data, key, printed.write, job["settings"], include_dirs)
                else:
                    one = None if not data else data[0] if len(data) == 1 else data
                    results = _solve.solve(model, one, key, include_dirs=include_dirs,
                                           settings=job["settings"] or None)
            if results is None:
                raise _solve.SolveError("the solve returned no result")
            if isinstance(results, dict) and results.get("status") == "ERROR":
                message = results.get("message")
                raise _solve.SolveError("the solver reported status ERROR" + (f": {message}" if message else ""))
        except Exception as e:
            record["status"] = "ERROR"
            record["error"] = _shown(_terminal.error_text(e), folder, job)
            results = None
        record["seconds"] = round(time.perf_counter() - start, 6)
        record["warnings"] = _shown(warned.getvalue(), folder, job).strip() or None
        if results is not None:
            # a message placed at the model's text (a MARGIN_LIMIT's constraint) names the run's files
            for answer in [results] + list(results.get("solves") or []):
                if isinstance(answer, dict) and isinstance(answer.get("message"), str):
                    answer["message"] = _shown(answer["message"], folder, job)
            stats = results.get("stats") if isinstance(results.get("stats"), dict) else {}
            record.update(status=results.get("status"), objective=results.get("objective_value"),
                          bound=results.get("best_bound"), gap=results.get("gap"),
                          solve_seconds=stats.get("time"))
        for top, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(top, name)
                rel = os.path.relpath(path, folder)
                with open(path, "rb") as f:
                    content = f.read()
                if job["files"].get(rel) != content:
                    written[rel] = content
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"record": record, "results": results, "printed": printed.getvalue(), "written": written}


def _quiet_worker():
    """A local pool's worker: Ctrl-C is the batch's to answer, not each worker's."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)


# ---- engines ----------------------------------------------------------------------------------

class WorkerLost(RuntimeError):
    """A local worker process ended in the middle of a run."""


# Runs handed out ahead of the workers: enough to keep each busy while an
# answer travels back, few enough that a batch of many runs holds only these
# runs' files in memory, and that Ctrl-C has little to take back.
AHEAD = 2


def _local(jobs, workers, take):
    """The jobs (an iterator) on a pool of `workers` local processes, at most
    AHEAD times as many handed out at once; take(outcome) in this thread as
    each ends. Ctrl-C hands out no more and ends the workers. A worker
    process that dies breaks the pool: the runs it held are not recorded."""
    import multiprocessing
    from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
    from concurrent.futures.process import BrokenProcessPool

    pool = ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn"),
                               initializer=_quiet_worker)
    out = {}  # future -> job
    lost = 0
    try:
        for job in itertools.islice(jobs, AHEAD * workers):
            out[pool.submit(run_packed, job)] = job
        while out:
            done, _ = wait(out, timeout=0.5, return_when=FIRST_COMPLETED)
            for f in done:
                job = out.pop(f)
                try:
                    take(f.result())
                except BrokenProcessPool:
                    lost += 1
                    continue
                except Exception as e:  # the outcome could not come back (it would not pickle)
                    take(_failed(job, f"the worker failed: {type(e).__name__}: {e}"))
                if not lost:
                    for job in itertools.islice(jobs, 1):
                        out[pool.submit(run_packed, job)] = job
            if not done:
                take(None)
    except BaseException:
        for p in list((getattr(pool, "_processes", None) or {}).values()):
            p.kill()
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
    if lost:
        left = lost + sum(1 for _ in jobs)
        raise WorkerLost(f"a worker process ended abruptly: {left} run{'s' if left > 1 else ''} not recorded "
                         "(run the batch again with --resume to run them)")


def _failed(job, error):
    """The outcome of a run whose worker gave no outcome of its own."""
    return {"record": dict(job["record"], status="ERROR", error=error), "results": None, "printed": "",
            "written": {}}


def _dask(jobs, client, take):
    """The jobs (an iterator) as tasks of a Dask cluster, at most AHEAD times
    its threads handed out at once; a worker lost mid-run is Dask's to retry
    elsewhere. Ctrl-C hands out no more and cancels the tasks out."""
    import uuid

    from dask.distributed import as_completed

    batch = uuid.uuid4().hex[:8]
    threads = max(1, sum(client.nthreads().values()))
    out = {}  # future -> job

    def hand_out(n):
        for job in itertools.islice(jobs, n):
            f = client.submit(run_packed, job, key=f"quillon-batch-{batch}-{job['key']}", pure=False)
            out[f] = job
            done.add(f)

    done = as_completed(with_results=False)
    try:
        hand_out(AHEAD * threads)
        for f in done:
            job = out.pop(f)
            if f.status == "finished":
                take(f.result())
            else:
                error = f.exception()
                take(_failed(job, f"the worker failed: {type(error).__name__}: {error}"))
            f.release()
            hand_out(1)
    except BaseException:
        client.cancel(list(out))
        raise


def client_for(address):
    """A dask.distributed Client of the scheduler at `address`."""
    try:
        from dask.distributed import Client
    except ImportError:
        raise BatchError("a batch on a Dask scheduler needs dask.distributed: "
                         "pip install 'dask[distributed]'") from None
    return Client(address)


# ---- the table -------------------------------------------------------------------------------

def recorded(path):
    """The records of a results file (a line cut short by a batch that was
    killed is dropped)."""
    records = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    value = json.loads(line)
                except json.JSONDecodeError:
                    continue
                if isinstance(value, dict) and "key" in value:
                    records.append(value)
    except FileNotFoundError:
        pass
    return records


def _cell(value):
    if isinstance(value, list):
        return " ".join(map(str, value))
    return "" if value is None else value


def write_tables(path, records):
    """The records gathered into CSV beside the JSON Lines file (and Parquet
    where pyarrow is installed); the paths written."""
    stem = os.path.splitext(os.fspath(path))[0]
    written = [stem + ".csv"]
    with open(stem + ".csv", "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(COLUMNS)
        for r in records:
            w.writerow([_cell(r.get(c)) for c in COLUMNS])
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        return written
    columns = {c: [r.get(c) for r in records] for c in COLUMNS}
    pyarrow.parquet.write_table(pyarrow.table(columns), stem + ".parquet")
    written.append(stem + ".parquet")
    return written


def as_table(records):
    """A pandas DataFrame where pandas is installed, else the list of records."""
    try:
        import pandas
    except ImportError:
        return [dict(r) for r in records]
    return pandas.DataFrame([{c: r.get(c) for c in COLUMNS} for r in records], columns=list(COLUMNS))


class _Writer:
    """Appends each record to the results file as it ends, its answer and
    the files it wrote beside it."""

    def __init__(self, path, resume):
        self.path = os.fspath(path)
        stem = os.path.splitext(self.path)[0]
        self.solutions = stem + ".solutions"
        os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)
        if not resume:
            shutil.rmtree(self.solutions, ignore_errors=True)
        elif os.path.exists(self.path):
            # a line cut short by a killed batch is not continued by the next record
            with open(self.path, "rb+") as f:
                f.seek(0, os.SEEK_END)
                if f.tell():
                    f.seek(-1, os.SEEK_END)
                    if f.read(1) != b"\n":
                        f.write(b"\n")
        self.file = open(self.path, "a" if resume else "w", encoding="utf-8")

    def take(self, outcome):
        record = dict(outcome["record"])
        key = record["key"]
        os.makedirs(self.solutions, exist_ok=True)
        record["solution"] = None
        if outcome["results"] is not None:
            name = os.path.join(self.solutions, key + ".json")
            from . import _terminal

            _terminal.write_file(name, json.dumps(outcome["results"], indent=2, sort_keys=True, default=str))
            record["solution"] = os.path.relpath(name, os.path.dirname(os.path.abspath(self.path)))
        if outcome["printed"]:
            with open(os.path.join(self.solutions, key + ".out.txt"), "w", encoding="utf-8") as f:
                f.write(outcome["printed"])
        outputs = []
        for rel, content in sorted(outcome["written"].items()):
            target = os.path.join(self.solutions, key + ".files", rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(content)
            outputs.append(os.path.relpath(target, os.path.dirname(os.path.abspath(self.path))))
        record["outputs"] = outputs
        record["finished"] = time.strftime("%Y-%m-%dT%H:%M:%S%z")
        self.file.write(json.dumps({c: record.get(c) for c in COLUMNS}, default=str) + "\n")
        self.file.flush()
        return record

    def close(self):
        self.file.close()


# ---- progress ---------------------------------------------------------------------------------

class _Progress:
    """On a terminal: one line, rewritten (done, running, failed, elapsed,
    an estimate of what is left); else one line a run as it ends."""

    def __init__(self, total, workers, stream=None):
        self.stream = stream if stream is not None else sys.stderr
        self.total, self.workers = total, workers
        self.done = self.failed = 0
        self.start = time.monotonic()
        try:
            self.tty = bool(self.stream) and self.stream.isatty()
        except (AttributeError, ValueError):
            self.tty = False
        self.last = 0.0

    def line(self):
        elapsed = time.monotonic() - self.start
        running = min(self.workers, self.total - self.done)
        text = (f"quillon batch: {self.done}/{self.total} done, {running} running, {self.failed} failed, "
                f"{_duration(elapsed)}")
        if self.done and self.done < self.total:
            text += f", about {_duration(elapsed / self.done * (self.total - self.done))} left"
        return text

    def tell(self, record):
        if self.stream is None:
            return
        try:
            if record is not None:
                self.done += 1
                self.failed += record.get("status") == "ERROR"
            if self.tty:
                now = time.monotonic()
                if record is None and now - self.last < 0.5:
                    return
                self.last = now
                width = shutil.get_terminal_size().columns
                self.stream.write("\r\x1b[K" + self.line()[:max(width - 1, 10)])
            elif record is not None:
                what = record.get("error") or " ".join(
                    f"{n} {record[k]}" for n, k in (("objective", "objective"), ("gap", "gap"))
                    if record.get(k) is not None)
                what = what.splitlines()[0] if what else ""
                self.stream.write(f"[{self.done}/{self.total}] {record['key']}: {record.get('status')}"
                                  f"{' ' + what if what else ''} ({record.get('seconds') or 0:.2f} s)\n")
            self.stream.flush()
        except (OSError, ValueError):
            pass

    def end(self):
        if self.tty and self.stream is not None:
            try:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            except (OSError, ValueError):
                pass


def _duration(seconds):
    if seconds < 60:
        return f"{seconds:.0f} s"
    if seconds < 3600:
        return f"{seconds // 60:.0f} min {seconds % 60:02.0f} s"
    return f"{seconds // 3600:.0f} h {seconds % 3600 // 60:02.0f} min"


# ---- the batch ----------------------------------------------------------------------------------

def _check_results(results, runs):
    """A results file (or the tables beside it) that is a file of a run is
    a BatchError: the batch would write over its own input."""
    stem = os.path.splitext(os.fspath(results))[0]
    inputs = {os.path.realpath(p) for r in runs for p in [r["model"]] + r["data"]}
    for path in (os.fspath(results), stem + ".csv", stem + ".parquet"):
        if os.path.realpath(path) in inputs:
            raise BatchError(f"the results would be written over a file of a run: {path}")


def batch(runs, client=None, jobs=None, results="batch-results.jsonl", resume=False, settings=None,
          solver="highs", include_dirs=None, progress=None):
    """Solves every run and returns the table of their records (a pandas
    DataFrame where pandas is installed, else a list of dicts), the runs
    recorded before by a resumed batch included. `runs`: Runs, dicts of
    their fields, model paths or (model, data...) sequences. `client`: a
    dask.distributed Client whose workers run them (they import quillon);
    else a pool of `jobs` local processes (default: one a CPU). `results`:
    the JSON Lines file each record is appended to as its run ends; `resume`
    skips the runs whose key it holds. `settings` (time_limit, gap, ...) and
    `solver` are every run's unless the run gives its own. `progress`: a
    stream for the progress display (None: standard error; False: none).
    A run that fails is recorded with status ERROR and its error; the batch
    goes on. The local pool's processes are spawned: a script that calls
    this at its top level guards the call with `if __name__ == "__main__":`,
    as multiprocessing asks."""
    runs = keyed(as_run(r) for r in runs)
    _check_results(results, runs)
    before = recorded(results) if resume else []
    done_keys = {r["key"] for r in before}
    todo = [r for r in runs if r["key"] not in done_keys]
    writer = _Writer(results, resume)
    workers = jobs or os.cpu_count() or 1
    if client is not None:
        workers = max(1, sum(client.nthreads().values()))
    shown = _Progress(len(todo), workers, stream=None if progress is False else progress)
    if progress is False:
        shown.stream = None
    records = list(before)

    def take(outcome):
        if outcome is None:
            shown.tell(None)
            return
        records.append(writer.take(outcome))
        shown.tell(records[-1])

    def jobs():
        # packed as they are handed out; a run that cannot be packed is recorded then
        for run in todo:
            try:
                yield packed(run, solver, settings, include_dirs)
            except (BatchError, OSError) as e:
                record = dict(key=run["key"], model=run["model"], data=run["data"], config=run["config"],
                              solver=run["solver"] or solver, status="ERROR", error=str(e))
                take({"record": record, "results": None, "printed": "", "written": {}})

    try:
        if todo:
            if client is not None:
                _dask(jobs(), client, take)
            else:
                _local(jobs(), min(workers, len(todo)), take)
    finally:
        shown.end()
        writer.close()
        order = {r["key"]: i for i, r in enumerate(runs)}
        records.sort(key=lambda r: order.get(r["key"], len(order)))
        write_tables(results, records)
    return as_table(records)


# ---- the command --------------------------------------------------------------------------------

def command(args):
    """`quillon batch`: its exit status (0 when every run was recorded,
    whatever its verdict; 1 when a run failed or a worker was lost; 2 for a
    batch that cannot be made)."""
    from . import _settings

    settings = _settings.from_args(args)
    runs = []
    model, data = args.model, list(args.data or [])
    if args.jobs_file:
        if model is not None or data or args.data_glob or args.all_configs:
            return _usage("--jobs-file names every run; give no model, data, --data-glob or --all-configs with it")
        try:
            runs = read_jobs(args.jobs_file)
        except OSError as e:
            return _usage(f"jobs file cannot be read ({e.strerror or e}): {args.jobs_file}")
    elif model is None:
        return _usage("give a model (or a project) and its data files, or --jobs-file FILE")
    elif args.all_configs:
        from . import _frontend

        if not _frontend.is_project(model):
            return _usage(f"--all-configs runs every run configuration of a project, and this is a model: {model}")
        runs = project_runs(model, data)
    elif args.data_glob:
        found = sorted({p for pattern in args.data_glob for p in glob.glob(pattern, recursive=True)
                        if os.path.isfile(p)})
        if not found:
            return _usage(f"no data file matches {' '.join(args.data_glob)}")
        runs = [Run(model, data + [p], args.config) for p in found]
    elif data:
        # a settings file given among them is every run's, not a run
        ops = [d for d in data if d.lower().endswith(".ops")]
        runs = [Run(model, [d] + ops, args.config) for d in data if d not in ops] or [Run(model, ops, args.config)]
    else:
        runs = [Run(model, [], args.config)]
    if not runs:
        return _usage("no run to make")
    client = None
    try:
        if args.scheduler:
            client = client_for(args.scheduler)
        table = batch(runs, client=client, jobs=args.jobs, results=args.results, resume=args.resume,
                      settings=settings, solver=args.solver, include_dirs=args.include_dir)
    except BatchError as e:
        return _usage(str(e))
    except WorkerLost as e:
        print(f"Error: {e}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
    rows = table.to_dict("records") if hasattr(table, "to_dict") else table
    failed = sum(r.get("status") == "ERROR" for r in rows)
    stem = os.path.splitext(args.results)[0]
    print(f"quillon batch: {len(rows)} runs recorded ({failed} failed) in {args.results} and {stem}.csv",
          file=sys.stderr)
    return 1 if failed else 0


def _usage(text):
    print(f"Error: {text}", file=sys.stderr)
    return 2
