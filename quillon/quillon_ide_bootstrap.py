"""The Quillon IDE: a line-oriented console for opening, viewing, solving and
exporting OPL models. It reads commands from standard input and writes to
standard output; no GUI toolkit is involved.

Commands: open MODEL [DATA...] (or a project: open PROJECT [--config NAME]),
show, solve [highs|gurobi|cpsat] [--time-limit SECONDS] [--gap REL] [--abs-gap
ABS] [--threads N] [--seed N], export [FILE], help, quit (also exit; end of input
ends the session too). A model with a `main` block runs it on `solve`.

On a terminal the prompt has the standard library's line editing: history,
arrow keys, and Tab completion of the command words and of file paths after
`open` and `export`. Ctrl-C cancels the running command (or the line being
typed) and returns to the prompt; the open model stays open. While a solve or
an export runs longer than a second, standard error shows its progress when
it is a terminal, as `quillon solve` does.
"""
import contextlib
import glob
import json
import logging
import os
import shlex
import signal
import sys
import threading

from ._solve import SOLVERS

HELP = """Commands:
  open MODEL [DATA...]    open a model file (.mod) and its data files (.dat, .ops), read as one data set
  open PROJECT [--config NAME] [DATA...]
                          open a project (a folder with a .oplproject file, or that file): the model, data
                          and settings files of its default run configuration, or of NAME
  show                    print the open model and data
  solve [highs|gurobi|cpsat] [--time-limit SECONDS] [--gap REL] [--abs-gap ABS] [--threads N] [--seed N]
                          solve the open model: what its blocks print, then the results as JSON
  export [FILE]           print the generated Python script, or write it to FILE
  help                    show this text
  quit                    leave the IDE (also: exit, or end of input)"""

SOLVER_KEYS = {s.name: s.key for s in SOLVERS}  # the command-line names to the library keys
COMMANDS = ("open", "show", "solve", "export", "help", "quit", "exit")
PATH_COMMANDS = ("open", "export")
INTERRUPTED = "Interrupted"


class OPLIDE:
    """Console IDE. `OPLIDE(debug=True)` turns on debug logging of the quillon
    loggers; `mainloop()` runs until quit or end of input."""

    prompt = "quillon> "

    def __init__(self, debug=False):
        self.debug = bool(debug)
        # Output goes to the stream standard output was at start: a command
        # being cancelled may still have it redirected for a moment.
        self._stdout = sys.stdout
        self._opened = None  # (path, data paths, run configuration) as `open` was given them
        self._config = None
        self.file_settings = {}
        self.model_path = None
        self.data_path = None
        self.model_text = None
        self.data_text = None
        if self.debug:
            log = logging.getLogger("quillon")
            log.setLevel(logging.DEBUG)
            if not log.handlers:
                handler = logging.StreamHandler()
                handler.setFormatter(logging.Formatter("[%(levelname)s] %(name)s: %(message)s"))
                handler.addFilter(_not_handled_below)
                log.addHandler(handler)

    # ---- output -----------------------------------------------------------
    def _out(self, text=""):
        from ._terminal import write_out

        write_out(text, self._stdout)  # a closed pipe is OutputClosed: the session ends

    def _err(self, text):
        self._out(f"Error: {text}")

    # ---- commands ---------------------------------------------------------
    def do_help(self, args):
        self._out(HELP)

    def do_open(self, args):
        words, config = _open_arguments(args)
        if not words:
            return self._err("usage: open MODEL [DATA...] | open PROJECT [--config NAME] [DATA...]")
        from ._frontend import is_project

        if config is not None and not is_project(words[0]):
            return self._err(f"{words[0]} is a model, not a project: --config chooses a project's run configuration")
        opened = self._opened
        self._opened = (words[0], words[1:], config)
        try:
            self._read()
        except BaseException:
            self._opened = opened  # what was open stays open
            raise
        shown = self.model_path + (f" with {', '.join(map(str, self._data_list()))}" if self.data_path else "")
        if is_project(words[0]):
            shown += f" (project {words[0]}, run configuration {self._config})"
        self._out(f"Opened {shown}")

    def _data_list(self):
        return [] if self.data_path is None else self.data_path if isinstance(self.data_path, list) else [self.data_path]

    def _need_model(self):
        """True when a model is open, its files read again now: each command
        works on the files as they are (a project's configuration too), so an
        edit made since `open` is what `show`, `solve` and `export` see (a
        file that cannot be read any more is that command's error)."""
        if self._opened is None:
            self._err("no model is open; use: open MODEL [DATA...]")
            return False
        self._read()
        return True

    def _read(self):
        from ._frontend import front_end_sources, is_project, read_data, read_source, run_inputs

        path, data, config = self._opened
        # a project names its model, data and settings files; data named besides are read after its own
        model_path, paths, settings = run_inputs(path, data or None, config)
        project = is_project(path)
        if project:
            self._config = front_end_sources().project_run(os.fspath(path), config)["config"]
        one = len(paths) == 1 and len(data) == 1 and not project
        model_text = read_source(model_path)
        data_text, data_path = read_data(paths[0] if one else (paths or None))
        self.model_path, self.model_text = str(model_path), model_text
        self.data_path, self.data_text = data_path, data_text
        self.file_settings = settings

    def do_show(self, args):
        if not self._need_model():
            return
        self._out(f"--- {self.model_path}")
        self._out(self.model_text.rstrip("\n"))
        if self.data_text is not None:
            several = isinstance(self.data_text, list)
            for path, text in zip(self.data_path if several else [self.data_path],
                                  self.data_text if several else [self.data_text]):
                self._out(f"--- {path}")
                self._out(text.rstrip("\n"))

    def do_solve(self, args):
        parsed = _solve_arguments(args)
        if parsed is None:
            from ._settings import SETTINGS

            return self._err("usage: solve [" + "|".join(SOLVER_KEYS) + "] " +
                             " ".join(f"[{s.option} {s.value}]" for s in SETTINGS))
        if not self._need_model():
            return
        from ._settings import from_args
        from ._solve import run_main_texts, runs_script, solve_texts
        from ._terminal import json_answer, watching

        solver = SOLVER_KEYS[parsed.solver or next(iter(SOLVER_KEYS))]
        # the settings files' settings, the command's over them
        settings = dict(self.file_settings, **from_args(parsed))
        with watching(self.model_path):
            if runs_script(self.model_text, solver, self.model_path):
                # the model's main block drives the solves (post-processing blocks run after the solve, a model
                # of execute blocks only runs them); what they print is shown as it prints
                texts = self.data_text if isinstance(self.data_text, list) else [self.data_text]
                data = [(str(p), t) for p, t in zip(self._data_list(), texts)]
                results = _cancellable(run_main_texts, self.model_text, data, solver=solver,
                                       model_name=self.model_path, write=self._write_partial, settings=settings)
            else:
                results = _cancellable(solve_texts, self.model_text, self.data_text, solver=solver,
                                       model_name=self.model_path, data_name=self.data_path, settings=settings)
        # after the blocks' printing, shown above as it printed: the answer as `quillon solve --out json` gives
        # it, the status always among it
        answer = json_answer(results) if isinstance(results, dict) else results
        self._out(json.dumps(answer, indent=2, sort_keys=True, default=str))

    def _write_partial(self, text):
        """What a main block prints, as it prints (no newline added)."""
        from ._terminal import show_printed

        show_printed(text, self._stdout)

    def do_export(self, args):
        if len(args) > 1:
            return self._err("usage: export [FILE]")
        if not self._need_model():
            return
        from ._frontend import compile_model
        from ._terminal import watching

        with watching(self.model_path):
            _ast, code, _data = _cancellable(compile_model, self.model_text, self.data_text, solver="scipy",
                                             model_name=self.model_path, data_name=self.data_path)
        if not isinstance(code, str):
            return self._err("the front end returned no script for this model")
        from ._settings import checked, script_with

        code = script_with(code, checked(self.file_settings))  # a project's settings files, as the command writes them
        if args:
            from ._terminal import output_error, write_file

            # as `quillon solve --out-file`: never over the open files, and whole or not at all
            problem = output_error(args[0], [(self.model_path, "model")] + [(d, "data") for d in self._data_list()])
            if problem is not None:
                return self._out(problem.replace("--out-file ", "", 1))
            write_file(args[0], code)
            self._out(f"Wrote {args[0]}")
        else:
            self._out(code)

    # ---- loop -------------------------------------------------------------
    def handle(self, line):
        """Runs one command line; returns False when the session should end."""
        try:
            words = shlex.split(line)
        except ValueError as e:
            self._err(str(e))
            return True
        if not words:
            return True
        cmd, args = words[0].lower(), words[1:]
        if cmd in ("quit", "exit"):
            return False
        method = getattr(self, f"do_{cmd}", None)
        if method is None:
            self._err(f"unknown command {words[0]!r}; type help")
            return True
        from ._terminal import OutputClosed, error_text

        try:
            method(args)
        except KeyboardInterrupt:
            self._out(INTERRUPTED)
        except OutputClosed:
            raise
        except Exception as e:  # one failing command never ends the session
            logging.getLogger("quillon.ide").debug("command %r failed", line, exc_info=True)
            self._err(error_text(e))
        return True

    def mainloop(self):
        interactive = sys.stdin.isatty()
        if interactive:
            self._out("Quillon IDE. Type help for the commands.")
        editing = interactive and _line_editing()
        while True:
            try:
                if editing:
                    try:
                        line = input(self.prompt) + "\n"  # an empty line is "\n", as readline() gives it
                    except EOFError:
                        line = ""
                else:
                    if interactive:
                        print(self.prompt, end="", file=self._stdout, flush=True)
                    line = sys.stdin.readline()
            except KeyboardInterrupt:  # the line being typed is dropped
                if not interactive:
                    raise
                self._out()
                continue
            if not line:
                if interactive:
                    self._out()
                return None
            if not self.handle(line):
                return None


def _open_arguments(words):
    """The open command's words: (paths, the run configuration named by
    `--config NAME` or None)."""
    paths, config, k = [], None, 0
    while k < len(words):
        if words[k] == "--config" and k + 1 < len(words):
            config, k = words[k + 1], k + 2
        elif words[k].startswith("--config="):
            config, k = words[k].split("=", 1)[1], k + 1
        else:
            paths.append(words[k])
            k += 1
    return paths, config


def _solve_arguments(words):
    """The solve command's words: the solver's name and the settings table's
    options (`_settings.add_options`); None when they do not read."""
    import argparse

    from ._settings import add_options

    class Quiet(argparse.ArgumentParser):
        def error(self, message):
            raise ValueError(message)

    parser = Quiet(prog="solve", add_help=False)
    parser.add_argument("solver", nargs="?", choices=list(SOLVER_KEYS))
    add_options(parser)
    try:
        return parser.parse_args(words)
    except (ValueError, SystemExit):
        return None


def _cancellable(function, *args, **kwargs):
    """Runs function(*args, **kwargs) on a worker thread and waits for it in
    short steps, so that Ctrl-C reaches the prompt at once. On Ctrl-C the
    worker is told to stop (KeyboardInterrupt is raised inside it at its next
    Python step, or a watched solver is asked to stop: see
    `_interrupt.interrupt`), its result is dropped and KeyboardInterrupt
    propagates, once the worker has stopped or after a short wait. A worker
    still stopping then is waited for before the next one starts, so two
    commands never run the front end at the same time."""
    global _stopping
    with _interrupts_noted() as noted:
        while _stopping is not None and _stopping.is_alive():
            _stopping.join(0.05)
        _stopping = None
        box = {}

        def work():
            try:
                box["value"] = function(*args, **kwargs)
            except BaseException as e:  # handed to the waiting thread
                box["error"] = e

        worker = threading.Thread(target=work, name="quillon-ide-command", daemon=True)
        worker.start()
        try:
            while worker.is_alive() and not noted:
                worker.join(0.05)
        except KeyboardInterrupt:  # a handler of the embedding program's
            noted.append(True)
        if noted:
            from ._interrupt import abandoned, interrupt

            interrupt(worker)
            worker.join(_STOP_WAIT)
            if worker.is_alive():
                _stopping = worker
                abandoned.append(worker)  # the process may not shut down under it
    if noted:
        raise KeyboardInterrupt
    if "error" in box:
        error = box.pop("error")
        try:
            raise error
        finally:
            del error
    return box["value"]


_stopping = None
_STOP_WAIT = 2.0


@contextlib.contextmanager
def _interrupts_noted():
    """Ctrl-C noted in the list it yields rather than raised, while the
    block waits for a worker. A KeyboardInterrupt raised inside
    Thread.join() can mark the thread as ended while it still runs (CPython
    before 3.13 releases the running thread's own lock in join's clean-up);
    the IDE would then neither wait for it nor keep the process from
    shutting down under it. The default handler alone is replaced, and
    only in the main thread (the only one signals reach)."""
    noted = []
    replaced = (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    if replaced:
        signal.signal(signal.SIGINT, lambda signum, frame: noted.append(signum))
    try:
        yield noted
    finally:
        if replaced:
            signal.signal(signal.SIGINT, signal.default_int_handler)


def _line_editing():
    """Sets up the standard library's line editing for input(); False where
    the readline module is missing."""
    try:
        import readline
    except ImportError:
        return False
    readline.set_completer(_complete)
    readline.set_completer_delims(" \t\n")
    if "libedit" in (readline.__doc__ or ""):
        readline.parse_and_bind("bind ^I rl_complete")
    else:
        readline.parse_and_bind("tab: complete")
    return True


_matches = []


def _complete(text, state):
    """readline's completer: command words first, file paths after `open`
    and `export`."""
    global _matches
    if state == 0:
        import readline

        before = readline.get_line_buffer()[:readline.get_begidx()].split()
        _matches = completions(before, text)
    return _matches[state] if state < len(_matches) else None


def completions(before, text):
    """The completions of `text` after the words `before` on the line."""
    if not before:
        return [c + " " for c in COMMANDS if c.startswith(text.lower())]
    if before[0].lower() not in PATH_COMMANDS:
        return []
    found = []
    for path in sorted(glob.glob(glob.escape(os.path.expanduser(text)) + "*")):
        shown = text + path[len(os.path.expanduser(text)):] if text.startswith("~") else path
        found.append(shown + ("/" if os.path.isdir(path) else ""))
    return found


def _not_handled_below(record):
    """Drops a record that a logger below "quillon" (tamsworth's own, for one)
    has already written through a handler of its own."""
    name = record.name
    while name and name != "quillon":
        logger = logging.Logger.manager.loggerDict.get(name)
        if isinstance(logger, logging.Logger) and logger.handlers:
            return False
        name = name.rpartition(".")[0]
    return True

