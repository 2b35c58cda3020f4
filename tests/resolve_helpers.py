"""Generators for the name-resolution tests.

The generator's own constructor and the declaration and bound helpers belong
to other parts of the generator; where the class does not offer them yet, the
tests supply minimal stand-ins as instance attributes."""
from quillon.tamsworth import SciPyCSCCodeGenerator


def _find_decl_standin(gen):
    def _find_decl(name, decl_type=None):
        for d in gen.ast["declarations"]:
            if d.get("name") == name and (decl_type is None or d.get("type") == decl_type):
                return d
        return None

    return _find_decl


def _eval_bound_standin(gen):
    def _eval_bound(expr):
        t = expr["type"]
        if t == "number":
            return expr["value"]
        if t == "name":
            v = gen.data_dict.get(expr["value"], 1)
            return v
        if t == "uminus":
            return -_eval_bound(expr["value"])
        if t == "binop":
            a, b = _eval_bound(expr["left"]), _eval_bound(expr["right"])
            return {"+": a + b, "-": a - b, "*": a * b}[expr["op"]]
        raise ValueError("unsupported bound in test stand-in")

    return _eval_bound


def make_gen(declarations=None, data=None, columns=(), **attrs):
    """A generator over the given declarations and data, with the given columns."""
    gen = SciPyCSCCodeGenerator({"declarations": list(declarations or [])}, data if data is not None else {})
    for i, name in enumerate(columns):
        gen.var_indices[name] = i
        gen.var_names.append(name)
    cls = type(gen)
    if not hasattr(cls, "_find_decl"):
        gen._find_decl = _find_decl_standin(gen)
    if not hasattr(cls, "_eval_bound"):
        gen._eval_bound = _eval_bound_standin(gen)
    for k, v in attrs.items():
        setattr(gen, k, v)
    return gen


def num(v):
    return {"type": "number", "value": v}


def range_index(s, e):
    return {"type": "range_index", "start": num(s), "end": num(e)}
