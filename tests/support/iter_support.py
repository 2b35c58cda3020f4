"""Test support for the iteration, variable and bound tests: constraint and
forall nodes."""


def CON(left, op, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def FORALL(iterators, *constraints, index_constraint=None):
    node = {"type": "forall_constraint", "iterators": list(iterators), "constraints": list(constraints)}
    if index_constraint is not None:
        node["index_constraint"] = index_constraint
    return node
