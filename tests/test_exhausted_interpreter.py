"""RecursionError and MemoryError raised inside a generator step pass through
the step: the steps that fall back on an ordinary error (a plainer message, a
skipped form) must not turn an exhausted interpreter into a quiet answer."""
import pytest

from support.model_builders import constraint as CMP, name, num
from quillon.pellbrook import SemanticError
from quillon.tamsworth import SciPyCSCCodeGenerator

X = name("x")


def model(constraints):
    return {"declarations": [{"type": "dvar", "name": "x", "var_type": "int"}],
            "objective": {"type": "minimize", "expression": X}, "constraints": constraints}


def raising(error):
    def replaced(*args, **kwargs):
        raise error
    return replaced


# step -> (method replaced on the instance, model that reaches the step, what an ordinary error falls back to)
STEPS = {
    # the text of a constraint in a refusal: an ordinary failure gives each side's node type instead
    "constraint text of a refusal": ("_traverse_expression", model([CMP("=<", X, num(1))]), "constraint '<name> =< <number>'"),
}


@pytest.mark.parametrize("step", sorted(STEPS))
def test_an_ordinary_error_in_the_step_falls_back(step):
    method, ast, fallback = STEPS[step]
    gen = SciPyCSCCodeGenerator(ast, {})
    setattr(gen, method, raising(ValueError("ordinary")))
    with pytest.raises(SemanticError) as info:
        gen.generate_code()
    assert fallback in str(info.value)


@pytest.mark.parametrize("error", [RecursionError("too deep"), MemoryError("no room")], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("step", sorted(STEPS))
def test_exhaustion_in_the_step_propagates(step, error):
    method, ast, _ = STEPS[step]
    gen = SciPyCSCCodeGenerator(ast, {})
    setattr(gen, method, raising(error))
    with pytest.raises(type(error)) as info:
        gen.generate_code()
    assert info.value is error
