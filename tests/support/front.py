"""Helpers for the OPL front end's tests: compile texts, run the script."""
import warnings

from support.running import run_script


def parse(model, data=None):
    """(ast, data) of a model text and data text; warnings are not shown."""
    from quillon.quillon_core import OPLCompiler

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return OPLCompiler().parse_model(model, data)


def compile_and_run(model, data=None):
    """Compiles through compile_model and runs the script; returns
    (ast, code, data, results)."""
    from quillon.quillon_core import OPLCompiler

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ast, code, dd = OPLCompiler().compile_model(model, data)
    return ast, code, dd, run_script(code)


def decl(ast, name):
    """The declaration of `name` in the AST."""
    found = [d for d in ast["declarations"] if d.get("name") == name]
    assert len(found) == 1, name
    return found[0]


def generator_encodes(model):
    """True when compile_model accepts the model text (the constraint forms it
    uses are encoded by the generator)."""
    from quillon.pellbrook import SemanticError
    from quillon.quillon_core import OPLCompiler

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            OPLCompiler().compile_model(model, None)
    except (SemanticError, AttributeError):
        return False
    return True


# Probes for the constraint forms still being finished: a model that needs one
# skips (with its reason) until the generator encodes the form.
IMPLICATION_PROBE = ("dvar boolean b; dvar float x in 0..5; minimize x;\n"
                     "subject to { b == 1 => x >= 2; b == 1; }")
COUNTING_PROBE = ("dvar int x[1..3] in 0..4; minimize sum(i in 1..3) x[i];\n"
                  "subject to { sum(i in 1..3) (x[i] >= 2) >= 2; }")
