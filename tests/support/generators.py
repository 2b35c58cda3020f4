"""The one way the tests build a generator directly (without the front end):
`make_gen(model, data, columns, **attrs)`."""
from quillon.tamsworth import SciPyCSCCodeGenerator


def make_gen(model=(), data=None, columns=(), **attrs):
    """A generator over `model`: a dict is the whole model tree (an empty
    declaration list is added when it has none); anything else is the model's
    declarations, with a zero objective and no constraints. `data` is handed to
    the generator as it is (None: no data). `columns` become columns in their
    order; every other keyword is set on the generator as an attribute."""
    if isinstance(model, dict):
        ast = model if "declarations" in model else dict(model, declarations=[])
    else:
        ast = {"declarations": list(model), "objective": {"type": "minimize", "expression": {"type": "number", "value": 0}},
               "constraints": []}
    gen = SciPyCSCCodeGenerator(ast, data)
    for i, name in enumerate(columns):
        gen.var_indices[name] = i
        gen.var_names.append(name)
    for k, v in attrs.items():
        setattr(gen, k, v)
    return gen
