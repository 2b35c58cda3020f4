"""Generators for the name-resolution tests."""
from quillon.tamsworth import SciPyCSCCodeGenerator


def make_gen(declarations=None, data=None, columns=(), **attrs):
    """A generator over the given declarations and data, with the given columns."""
    gen = SciPyCSCCodeGenerator({"declarations": list(declarations or [])}, data if data is not None else {})
    for i, name in enumerate(columns):
        gen.var_indices[name] = i
        gen.var_names.append(name)
    for k, v in attrs.items():
        setattr(gen, k, v)
    return gen

