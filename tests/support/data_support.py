"""Helpers for the data-phase tests: a generator whose data phase runs on its
own, and builders for the declarations it reads."""
from support.generators import make_gen


def run_phase(decls=(), data=None):
    """Runs the data phase; returns (generator, emitted lines)."""
    gen = make_gen(decls, data)
    gen._generate_data_declarations(gen.data_dict)
    return gen, gen.scipy_code_lines


def exec_lines(lines):
    """Executes the data-section lines (as the script would) and returns the namespace."""
    ns = {}
    exec(compile('\n'.join(lines), '<data section>', 'exec'), ns)
    return ns


# ---- declaration builders ------------------------------------------------

def range_dim(n, start=None, end=None):
    d = {'type': 'named_range_dimension', 'name': n}
    if start is not None:
        d['start'] = start
    if end is not None:
        d['end'] = end
    return d


def param(n, *dims, kind='parameter_external_indexed'):
    return {'type': kind, 'name': n, 'dimensions': list(dims)}


def range_decl(n, start, end):
    return {'type': 'range_declaration_inline', 'name': n, 'start': start, 'end': end}
