"""The one place that reaches the OPL front end (quillon.quillon_core).

The front end is imported when it is first needed, so that importing the
package, `quillon --help` and the commands that never compile a model work
in an installation without it.
"""


class FrontEndUnavailable(ImportError):
    """The OPL front end is not built in this installation."""


_MISSING = "the OPL front end (quillon.quillon_core) is not built in this installation"


def compiler_class():
    """Returns quillon.quillon_core.OPLCompiler, importing it on first use."""
    try:
        from .quillon_core import OPLCompiler as cls
    except ModuleNotFoundError as e:
        if e.name not in ("quillon.quillon_core",):
            raise
        raise FrontEndUnavailable(_MISSING) from None
    return cls


class OPLCompiler:
    """Stands in for quillon.quillon_core.OPLCompiler where the front end is
    not built: making one raises FrontEndUnavailable with a clear message."""

    def __new__(cls, *args, **kwargs):
        return compiler_class()(*args, **kwargs)


def compile_model(model_text, data_text, solver="scipy"):
    """Runs the front end: returns (ast, code, data_dict)."""
    return compiler_class()().compile_model(model_text, data_text, solver=solver)


def generate(model_text, data_text, state=None):
    """Runs the front end and the generator: returns (generator, code). The
    generator works on the front end's tree and data themselves (nobody else
    keeps them), so no copy is made. `state["doing"]`, when given, tells which
    of the two is running."""
    ast, data = compiler_class()().parse_model(model_text, data_text)
    from .dunmarsh import SciPyCodeGenerator

    if state is not None:
        state["doing"] = "the generator was building the model's rows"
    generator = SciPyCodeGenerator(ast, data)
    return generator, generator.generate_code()
