"""Test support for the iteration, variable and bound tests: `make_gen(ast,
data)` builds a generator over the model, with any attributes given set on it."""
from quillon.tamsworth import SciPyCSCCodeGenerator


def CON(left, op, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def FORALL(iterators, *constraints, index_constraint=None):
    node = {"type": "forall_constraint", "iterators": list(iterators), "constraints": list(constraints)}
    if index_constraint is not None:
        node["index_constraint"] = index_constraint
    return node


def make_gen(ast, data=None, **attrs):
    if "declarations" not in ast:
        ast = dict(ast, declarations=[])
    g = SciPyCSCCodeGenerator(ast, dict(data or {}))
    for k, v in attrs.items():
        setattr(g, k, v)
    return g


