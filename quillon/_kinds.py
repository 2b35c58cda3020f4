"""What kind of run a model is, read from its text: a model with a `main`
block, one with post-processing (blocks or declarations after the model),
one of execute blocks only, or a plain model; and the solver a run asks for,
checked against the solver table."""
import importlib.util
import re
import warnings

from . import _frontend
from ._run import SolveError


def check_solver(solver):
    """The solver's record (`SOLVERS`) of the key `solver`: the generator's
    table checks the key (one message naming every solver), and a solver
    whose module is not installed is a SolveError saying so."""
    from .tamsworth import _check_solver

    record = _check_solver(solver)
    if record.module and importlib.util.find_spec(record.module) is None:
        raise SolveError(record.missing)
    return record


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
    blanked) after `start` declares data whose value or dimensions read a
    decision or a decision expression."""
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
        if _NOT_DATA.match(text):
            continue
        # its value or its dimensions (`{int} byDay[1..used];` with a decision `used`)
        if any(re.search(rf"(?<![A-Za-z0-9_.]){re.escape(n)}(?![A-Za-z0-9_])", text) for n in read):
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
    the blocks run (the CP back end's models as the others, also one the CP
    back end solves, asked for by name, that does not say `using CP;`); or a
    model of execute blocks only (blocks_only)."""
    if has_main(model_text) or blocks_only(model_text, data_texts):
        return True
    if solver is not None:
        check_solver(solver)
    return has_post(model_text)


def has_main(model_text):
    """Whether the model text holds a `main` block (outside comments and strings)."""
    if "main" not in model_text:
        return False
    return bool(_MAIN.search(_HIDING.sub(lambda m: " " * len(m.group(0)), model_text)))
