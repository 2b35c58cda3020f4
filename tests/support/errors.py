"""The generator's typed SemanticError, as fakes of its services raise it."""
from quillon.pellbrook import SemanticError

MISSING = "Parameter or variable '{}' with indices {} not found in environment."


def lookup_miss(name, indices):
    """The lookup chain's miss for `name` with `indices`: a SemanticError of
    kind "lookup miss" that carries the name and the indices asked for."""
    err = SemanticError(MISSING.format(name, indices))
    err._kind = "lookup miss"
    err._lookup = (name, indices)
    return err
