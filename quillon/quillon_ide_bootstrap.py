"""The Quillon IDE: a line-oriented console for opening, viewing, solving and
exporting OPL models. It reads commands from standard input and writes to
standard output; no GUI toolkit is involved.

Commands: open MODEL [DATA], show, solve [highs|gurobi], export [FILE], help,
quit (also exit; end of input ends the session too).
"""
import json
import logging
import shlex
import sys

HELP = """Commands:
  open MODEL [DATA]       open a model file (.mod) and optionally its data file (.dat)
  show                    print the open model and data
  solve [highs|gurobi]    solve the open model and print the results as JSON
  export [FILE]           print the generated Python script, or write it to FILE
  help                    show this text
  quit                    leave the IDE (also: exit, or end of input)"""

SOLVER_KEYS = {"highs": "scipy", "gurobi": "gurobi"}


class OPLIDE:
    """Console IDE. `OPLIDE(debug=True)` turns on debug logging of the quillon
    loggers; `mainloop()` runs until quit or end of input."""

    prompt = "quillon> "

    def __init__(self, debug=False):
        self.debug = bool(debug)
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
        print(text, file=sys.stdout, flush=True)

    def _err(self, text):
        print(f"Error: {text}", file=sys.stdout, flush=True)

    # ---- commands ---------------------------------------------------------
    def do_help(self, args):
        self._out(HELP)

    def do_open(self, args):
        if not 1 <= len(args) <= 2:
            return self._err("usage: open MODEL [DATA]")
        model_text = _read(args[0])
        data_text = _read(args[1]) if len(args) == 2 else None
        self.model_path, self.model_text = args[0], model_text
        self.data_path, self.data_text = (args[1], data_text) if len(args) == 2 else (None, None)
        self._out(f"Opened {self.model_path}" + (f" with {self.data_path}" if self.data_path else ""))

    def _need_model(self):
        if self.model_text is None:
            self._err("no model is open; use: open MODEL [DATA]")
            return False
        return True

    def do_show(self, args):
        if not self._need_model():
            return
        self._out(f"--- {self.model_path}")
        self._out(self.model_text.rstrip("\n"))
        if self.data_text is not None:
            self._out(f"--- {self.data_path}")
            self._out(self.data_text.rstrip("\n"))

    def do_solve(self, args):
        if len(args) > 1 or (args and args[0] not in SOLVER_KEYS):
            return self._err("usage: solve [highs|gurobi]")
        if not self._need_model():
            return
        from ._solve import solve_texts

        results = solve_texts(self.model_text, self.data_text, solver=SOLVER_KEYS[args[0] if args else "highs"])
        self._out(json.dumps(results, indent=2, sort_keys=True, default=str))

    def do_export(self, args):
        if len(args) > 1:
            return self._err("usage: export [FILE]")
        if not self._need_model():
            return
        from ._frontend import compile_model

        _ast, code, _data = compile_model(self.model_text, self.data_text, solver="scipy")
        if not isinstance(code, str):
            return self._err("the front end returned no script for this model")
        if args:
            with open(args[0], "w", encoding="utf-8") as f:
                f.write(code)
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
        try:
            method(args)
        except Exception as e:  # one failing command never ends the session
            logging.getLogger("quillon.ide").debug("command %r failed", line, exc_info=True)
            self._err(f"{type(e).__name__}: {e}" if not str(e) else str(e))
        return True

    def mainloop(self):
        interactive = sys.stdin.isatty()
        if interactive:
            self._out("Quillon IDE. Type help for the commands.")
        while True:
            if interactive:
                print(self.prompt, end="", flush=True)
            line = sys.stdin.readline()
            if not line:
                if interactive:
                    self._out()
                return None
            if not self.handle(line):
                return None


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


def _read(path):
    with open(path, "r", encoding="utf-8") as f:
        return f.read()
