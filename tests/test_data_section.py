"""Data phase: the declaration step and the data section of the script."""
import ast as pyast
import math

import pytest

from support.running import generate, solve
from support.model_builders import binop, constraint, name, num, set_dim
from quillon.pellbrook import SemanticError
from support.generators import make_gen
from support.data_support import exec_lines, param, range_decl, range_dim, run_phase

def index_line(name, elements):
    """The line binding each element's position: a dict display, in list order."""
    return f"{name}_index = {{" + ", ".join(f"{e!r}: {i}" for i, e in enumerate(elements)) + "}"


def _same(a, b):
    """Equal values of the same types all the way down (nan equals nan)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(k1, k2) and _same(a[k1], b[k2]) for k1, k2 in zip(a, b))
    return a == b


def test_empty_data_gives_one_empty_line():
    _, lines = run_phase([], {})
    assert lines == ['']


def test_scalar_and_container_lines():
    data = {'s': "it's", 'f': 2.5, 't': True, 'n': None, 'k': 7, 'l': ['a', 'b'], 'd': {('a', 1): 2.0}}
    _, lines = run_phase([], data)
    assert lines == ['# Data from .dat file', 's = "it\'s"', 'f = 2.5', 't = True', 'n = None', 'k = 7',
                     "l = ['a', 'b']", index_line('l', ['a', 'b']), "d = {('a', 1): 2.0}", '']


def _literal(v):
    """The script's literal of a plain value, as Python writes it: repr, but a
    float that is not finite by name."""
    if isinstance(v, float) and not math.isfinite(v):
        return "float('nan')" if math.isnan(v) else ("float('inf')" if v > 0 else "-float('inf')")
    if isinstance(v, tuple):
        return "(" + ", ".join(_literal(x) for x in v) + ("," if len(v) == 1 else "") + ")"
    if isinstance(v, list):
        return "[" + ", ".join(_literal(x) for x in v) + "]"
    return repr(v)


@pytest.mark.parametrize("value", [
    [(1, 2, 3.5), (2, -7, 0.1), (3, 0, 1e300)],
    [(1, "a b", None), (2, "", -0.0), ("x",), ()],
    # members the plain writer leaves to the general one, beside plain ones
    [(1, "it's"), (2, "back\\slash"), (3, "caf\u00e9"), (4, "tab\t")],
    [(2 ** 70, 1.5), (1, float("nan")), (2, float("inf")), (3, -float("inf"))],
    [(True, 1), (1, (2, 3)), (1, [2]), (1, 2.5)],
    [1, (2, 3), 4.5, (5,)],
], ids=["numbers", "texts-none-empty", "texts-escaped", "big-and-non-finite", "nested-and-bool", "mixed"])
def test_a_list_of_tuples_is_written_as_its_literal(value):
    _, lines = run_phase([], {"S": value})
    assert lines[1] == "S = " + _literal(value)
    ns = {}
    exec(lines[1], ns)
    assert _same(ns["S"], value)


def test_every_value_kind_reads_back():
    data = {
        'f': 0.1, 'neg0': -0.0, 'tiny': 1e-300, 'big': 1e16, 'inf': float('inf'), 'ninf': -float('inf'),
        'nan': float('nan'), 'huge': 10 ** 40, 'b': False, 'none': None,
        's': 'quote \' " back\\slash\nnewline \u00e9 \u2028', 'nested': [[1, 2.0], [float('inf'), None, 'x']],
        'tk': {(1, 'a', 2.5): float('-inf'), (2, 'b', 0.0): [1, (2, 3.5)]}, 'sk': {'a': {1: 1.0}},
        'tup': (1, 2.0, 'x'), 'single': (1.5,), 'empty': [], 'fk': {1.5: 2, float('inf'): -0.0},
        'fs': {1.5, float('inf')}, 'mixed': [True, 2, 'z'],
    }
    gen, lines = run_phase([], dict(data))
    ns = exec_lines(lines)
    for k, v in data.items():
        assert _same(ns[k], v), k
        assert _same(gen.data_dict[k], v), k


def test_typed_set_lines_and_stores():
    decls = [{'type': 'typed_set', 'name': 'S', 'value': ['a', 'b']},
             {'type': 'typed_set', 'name': 'E', 'value': []},
             {'type': 'typed_set_external', 'name': 'F'},
             {'type': 'typed_set_external', 'name': 'D'}]
    gen, lines = run_phase(decls, {'F': [1.5, 2.5], 'D': {'k1': 1, 'k2': 2}})
    assert lines == [
        "S = ['a', 'b']", index_line('S', ['a', 'b']),
        'E = []', index_line('E', []),
        'F = [1.5, 2.5]',
        "D = {'k1': 1, 'k2': 2}",
        '# Data from .dat file',
        'F = [1.5, 2.5]',
        "D = ['k1', 'k2']", index_line('D', ['k1', 'k2']),
        "S = ['a', 'b']", index_line('S', ['a', 'b']),
        'E = []',
        '']
    assert gen.data_dict == {'F': [1.5, 2.5], 'D': ['k1', 'k2'], 'S': ['a', 'b'], 'E': []}


def test_elements_form_is_unwrapped_everywhere():
    decls = [{'type': 'typed_set_external', 'name': 'S'},
             {'type': 'tuple_type', 'name': 'T', 'fields': [{'name': 'a'}, {'name': 'b'}]},
             {'type': 'tuple_array_external', 'name': 'arr', 'tuple_type': 'T', 'index_set': 'I'},
             param('p', set_dim('S'))]
    data = {'S': {'elements': ['x', 'y']}, 'I': {'elements': [10, 20]}, 'arr': [[1, 2], [3, 4]], 'p': [1.0, 2.0]}
    gen, lines = run_phase(decls, data)
    assert gen.data_dict['S'] == ['x', 'y']
    assert gen.data_dict['arr'] == {10: {'a': 1, 'b': 2}, 20: {'a': 3, 'b': 4}}
    ns = exec_lines(lines)
    assert ns['S'] == ['x', 'y'] and ns['S_index'] == {'x': 0, 'y': 1}
    assert ns['arr'] == gen.data_dict['arr']
    with pytest.raises(SemanticError, match="Parameter 'p' has 3 items but declared set 'S' has 2 elements."):
        run_phase(decls, dict(data, S={'elements': ['x', 'y']}, p=[1.0, 2.0, 3.0]))


def test_set_of_tuples():
    decls = [{'type': 'set_of_tuples', 'name': 'ST'}, {'type': 'set_of_tuples', 'name': 'EMPTY'}]
    gen, lines = run_phase(decls, {'ST': [[1, 'a'], {'elements': [2, 'b']}]})
    assert lines == ["ST = [(1, 'a'), (2, 'b')]", '# Data from .dat file', "ST = [(1, 'a'), (2, 'b')]", '']
    assert gen.data_dict == {'ST': [(1, 'a'), (2, 'b')]}


TT = {'type': 'tuple_type', 'name': 'T', 'fields': [{'name': 'a'}, {'name': 'b'}]}
ARR = {'type': 'tuple_array', 'name': 'arr', 'tuple_type': 'T', 'index_set': 'I'}


def test_tuple_array_lines_read_back_without_the_index_set_variable():
    gen, lines = run_phase([TT, ARR], {'arr': [[1, 'x'], (2.5, 'y')], 'I': ['i1', 'i2']})
    assert lines[:2] == ["arr_data = [{'a': 1, 'b': 'x'}, {'a': 2.5, 'b': 'y'}]",
                         "arr = {idx: rec for idx, rec in zip(['i1', 'i2'], arr_data)}"]
    assert not any(line.startswith('arr =') for line in lines[2:])
    ns = exec_lines(lines[:2])   # the index set's own line is not needed
    assert ns['arr'] == gen.data_dict['arr'] == {'i1': {'a': 1, 'b': 'x'}, 'i2': {'a': 2.5, 'b': 'y'}}


def test_tuple_array_index_set_missing_or_other_length():
    gen, lines = run_phase([TT, ARR], {'arr': [[1, 'x']]})
    assert lines[:2] == ["arr_data = [{'a': 1, 'b': 'x'}]",
                         "# Tuple array 'arr': index set 'I' has no elements in the data"]
    assert gen.data_dict['arr'] == [[1, 'x']]
    gen, lines = run_phase([TT, ARR], {'arr': [[1, 'x']], 'I': {'elements': 5}})   # not iterable
    assert lines[1] == "# Tuple array 'arr': index set 'I' has no elements in the data"
    exec_lines(lines)
    gen, lines = run_phase([TT, ARR], {'arr': [[1, 'x']], 'I': ['i1', 'i2']})
    assert gen.data_dict['arr'] == [[1, 'x']]
    assert exec_lines(lines[:2])['arr'] == {'i1': {'a': 1, 'b': 'x'}}


@pytest.mark.parametrize('row, n', [([1], 1), ([1, 'x', 9], 3)])
def test_tuple_array_row_length_must_match_the_tuple_type(row, n):
    with pytest.raises(SemanticError) as ei:
        run_phase([TT, ARR], {'arr': [[0, 'ok'], row], 'I': ['i1', 'i2']})
    assert str(ei.value) == f"Semantic Error: Tuple array 'arr' row 2 has {n} values but tuple type 'T' has 2 fields."


def test_tuple_array_before_its_tuple_type_writes_nothing():
    gen = make_gen([ARR, TT], {'arr': [[1, 'x']], 'I': ['i1']})
    if 'tuple_types' in vars(gen):
        del gen.tuple_types
    gen._generate_data_declarations(gen.data_dict)
    assert gen.scipy_code_lines == ['# Data from .dat file', "I = ['i1']", index_line('I', ['i1']), '']
    assert gen.tuple_types == {'T': TT['fields']} and gen.tuple_types['T'] is TT['fields']


def test_inline_indexed_parameters():
    decls = [{'type': 'set_of_tuples', 'name': 'ST', 'value': [[1, 'a'], [2, 'b']]},
             {'type': 'parameter_inline_indexed', 'name': 'w', 'dimensions': [set_dim('ST')], 'value': [5, 6]},
             range_decl('R', num(1), num(2)),
             {'type': 'parameter_inline_indexed', 'name': 'v', 'dimensions': [range_dim('R')], 'value': [1.5, 2]}]
    gen, lines = run_phase(decls, {'w': 'ignored'})
    assert lines == ["ST = [(1, 'a'), (2, 'b')]", "w = {(1, 'a'): 5, (2, 'b'): 6}", 'v = [1.5, 2]',
                     '# Data from .dat file', "ST = [(1, 'a'), (2, 'b')]", 'v = [1.5, 2]', '']
    assert gen.data_dict['w'] == 'ignored' and gen.data_dict['v'] is decls[3]['value']


@pytest.mark.parametrize('values', [[5], [5, 6, 7]])
def test_inline_values_over_a_set_of_tuples_one_per_member(values):
    decls = [{'type': 'set_of_tuples', 'name': 'ST', 'value': [[1, 'a'], [2, 'b']]},
             {'type': 'parameter_inline_indexed', 'name': 'w', 'dimensions': [set_dim('ST')], 'value': values}]
    with pytest.raises(SemanticError) as ei:
        run_phase(decls, {})
    assert str(ei.value) == f"Semantic Error: Parameter 'w' has {len(values)} items but declared set 'ST' has 2 elements."


def test_set_names_get_no_index_line():
    decls = [{'type': 'set_of_tuples_external', 'name': 'P'}]
    _, lines = run_phase(decls, {'P': ['a', 'b'], 'Q': ['a', 'b']})
    assert lines == ['# Data from .dat file', "P = ['a', 'b']", "Q = ['a', 'b']", index_line('Q', ['a', 'b']), '']


def test_range_data_is_not_written():
    _, lines = run_phase([], {'R': {'type': 'range_data', 'start': 1, 'end': 3}, 'n': 1})
    assert lines == ['# Data from .dat file', 'n = 1', '']


# ---- names the script must not bind ------------------------------------------

def _names_in(script):
    """Every name a script binds, reads or imports."""
    out = set()
    for node in pyast.walk(pyast.parse(script)):
        if isinstance(node, pyast.Name):
            out.add(node.id)
        elif isinstance(node, pyast.alias):
            out.add((node.asname or node.name).split(".")[0])
        elif isinstance(node, (pyast.ExceptHandler, pyast.FunctionDef)) and node.name:
            out.add(node.name)
        elif isinstance(node, pyast.arg):
            out.add(node.arg)
    return out


def _script_names():
    """The names of the scripts of models without data, over the paths of the
    emitted code: rows of both kinds, integer columns, a constant objective
    term, and the short cut of a model without decision variables."""
    x, y = name("x"), name("y")
    with_columns = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"},
                                     {"type": "dvar", "name": "y", "var_type": "int"}],
                    "objective": {"type": "maximize", "expression": binop("+", binop("+", x, y), num(2))},
                    "constraints": [constraint("<=", binop("+", x, y), num(4)), constraint("==", y, num(1))]}
    without_columns = {"declarations": [], "objective": {"type": "minimize", "expression": num(3)},
                       "constraints": []}
    names = set()
    for model in (with_columns, without_columns):
        names |= _names_in(generate(model, {})[1])
    return names


# and the names only lines written from data call (float('inf') for an
# infinite value, zip for an array over a set of tuples), with the namespace
# entry through which the script reaches every builtin
RESERVED = sorted(_script_names() | {'float', 'zip', '__builtins__'})


def test_the_script_names_are_found():
    assert {'np', 'linprog', 'results_container', 'print', 'bounds', 'integrality'} <= set(RESERVED)


@pytest.mark.parametrize('key, why', [(k, 'a name the script itself uses') for k in RESERVED] + [
    ('lambda', 'a Python keyword'), ('None', 'a Python keyword'), ('x y', 'not a valid Python identifier'),
    ('1x', 'not a valid Python identifier'), ('a\nb', 'not a valid Python identifier'),
    ('\uff54\uff49\uff4d\uff45', 'a name the script itself uses'),   # full-width: Python reads it as time
    ('\uff4e\uff4f\uff4e\uff4c\uff4f\uff43\uff41\uff4c', 'a Python keyword'),
    (5, 'not a valid Python identifier'), (('a', 1), 'not a valid Python identifier')])
def test_names_the_script_cannot_bind(key, why):
    value = ['a', 'b']
    gen, lines = run_phase([], {key: value, 'ok': 1})
    text = repr(str(key))
    assert lines == ['# Data from .dat file', f'# Not written to the script: {text} is {why}', 'ok = 1', '']
    assert gen.data_dict[key] is value
    exec_lines(lines)


def test_results_varname_and_declared_names_are_protected():
    decls = [{'type': 'typed_set', 'name': 'out', 'value': ['a']},
             {'type': 'typed_set', 'name': 'sense', 'value': ['b']},
             TT, dict(ARR, name='A_eq'), {'type': 'set_of_tuples', 'name': 'bounds', 'value': [[1, 2]]},
             {'type': 'parameter_inline_indexed', 'name': 'c', 'dimensions': [], 'value': [1, 2]}]
    gen = make_gen(decls, {'A_eq': [[1, 2]], 'I': [0]})
    gen.results_varname = 'out'
    gen._generate_data_declarations(gen.data_dict)
    lines = gen.scipy_code_lines
    assert not any(line.split(' = ')[0] in ('out', 'sense', 'A_eq', 'A_eq_data', 'bounds', 'c', 'out_index',
                                            'sense_index') for line in lines)
    assert "# Not written to the script: 'out' is a name the script itself uses" in lines
    assert gen.data_dict['sense'] == ['b'] and gen.data_dict['A_eq'] == {0: {'a': 1, 'b': 2}}
    assert gen.data_dict['c'] == [1, 2] and gen.data_dict['bounds'] == [(1, 2)]


def test_line_starting_like_lp_lines_never_comes_from_data():
    # a data entry called bounds or c would be taken for the LP's own lines by later phases
    _, lines = run_phase([], {'bounds': [1], 'c': [2.0], 'var_names': ['x'], 'integrality': [1]})
    assert not any(line.startswith(('bounds = ', 'c = ', 'var_names = ', 'integrality = ')) for line in lines)


def test_parameters_named_like_script_variables_solve_correctly(run):
    from quillon.dunmarsh import SciPyCodeGenerator

    def nm(v):
        return {'type': 'name', 'value': v}

    def bop(op, a, b):
        return {'type': 'binop', 'op': op, 'left': a, 'right': b}

    decls = [{'type': 'parameter_external', 'name': n} for n in ('time', 'sense', 'c', 'lambda')]
    decls += [{'type': 'dvar', 'name': 'x', 'var_type': 'float+'}, {'type': 'dvar', 'name': 'y', 'var_type': 'float+'}]
    ast = {'declarations': decls,
           'objective': {'type': 'minimize', 'expression': bop('+', bop('*', nm('time'), nm('x')),
                                                                bop('*', nm('sense'), nm('y')))},
           'constraints': [{'type': 'constraint', 'op': '>=', 'left': bop('+', nm('x'), nm('y')), 'right': nm('c')},
                           {'type': 'constraint', 'op': '<=', 'left': nm('x'),
                            'right': bop('-', nm('lambda'), num(2))}]}
    data = {'time': 2, 'sense': 3, 'c': 4, 'lambda': 5}
    gen = SciPyCodeGenerator(ast, dict(data))
    script = gen.generate_code()
    assert gen.data_dict['sense'] == 3 and gen.data_dict['lambda'] == 5
    result = run(script)
    assert result['status'] == 'OPTIMAL'
    assert result['objective_value'] == pytest.approx(9.0)   # x = 3, y = 1
    assert "sense = 'minimize'" in script


def test_elements_form_set_end_to_end(run):
    from quillon.dunmarsh import SciPyCodeGenerator

    def x_at(var):
        return {'type': 'indexed_name', 'name': var, 'dimensions': [{'type': 'name_reference_index', 'name': 's'}]}

    over_s = [{'iterator': 's', 'range': {'type': 'named_set', 'name': 'S'}}]
    ast = {'declarations': [{'type': 'typed_set_external', 'name': 'S'},
                            param('cost', set_dim('S')),
                            {'type': 'dvar_indexed', 'name': 'x', 'var_type': 'float+', 'dimensions': [set_dim('S')]}],
           'objective': {'type': 'minimize', 'expression': {
               'type': 'sum', 'iterators': over_s,
               'expression': {'type': 'binop', 'op': '*', 'left': x_at('cost'), 'right': x_at('x')}}},
           'constraints': [{'type': 'forall_constraint', 'iterators': over_s,
                            'constraint': {'type': 'constraint', 'op': '>=', 'left': x_at('x'), 'right': num(1)}}]}
    data = {'S': {'elements': ['a', 'b']}, 'cost': {'a': 2.0, 'b': 3.0}}
    gen = SciPyCodeGenerator(ast, data)
    result = run(gen.generate_code())
    assert gen.data_dict['S'] == ['a', 'b']
    assert result['status'] == 'OPTIMAL' and result['objective_value'] == pytest.approx(5.0)


@pytest.mark.parametrize('names', [('time', 'sense', 'c', 'lambda'), ('np', 'linprog', 'res', 'print')])
def test_parameters_named_like_script_variables_objective_only(names):
    # maximize p0*a + p1*b - p2*z + p3*w over booleans: the script must run with
    # these names in the data and report the optimum of the data's values
    nm = lambda v: {'type': 'name', 'value': v}
    bop = lambda op, l, r: {'type': 'binop', 'op': op, 'left': l, 'right': r}
    cols = ('a', 'b', 'z', 'w')
    decls = [{'type': 'parameter_external', 'name': n} for n in names]
    decls += [{'type': 'dvar', 'name': v, 'var_type': 'boolean'} for v in cols]
    expr = bop('+', bop('-', bop('+', bop('*', nm(names[0]), nm('a')), bop('*', nm(names[1]), nm('b'))),
                        bop('*', nm(names[2]), nm('z'))), bop('*', nm(names[3]), nm('w')))
    ast = {'declarations': decls, 'objective': {'type': 'maximize', 'expression': expr}, 'constraints': []}
    result = solve(ast, dict(zip(names, (2, 3, 4, 5))))
    assert result['status'] == 'OPTIMAL'
    assert result['objective_value'] == pytest.approx(10.0)
    assert result['solution'] == pytest.approx({'a': 1, 'b': 1, 'z': 0, 'w': 1})


def test_elements_form_set_objective_only():
    x_at = lambda var: {'type': 'indexed_name', 'name': var,
                        'dimensions': [{'type': 'name_reference_index', 'name': 's'}]}
    ast = {'declarations': [{'type': 'typed_set_external', 'name': 'S'}, param('gain', set_dim('S')),
                            {'type': 'dvar_indexed', 'name': 'x', 'var_type': 'boolean', 'dimensions': [set_dim('S')]}],
           'objective': {'type': 'maximize', 'expression': {
               'type': 'sum', 'iterators': [{'iterator': 's', 'range': {'type': 'named_set', 'name': 'S'}}],
               'expression': {'type': 'binop', 'op': '*', 'left': x_at('gain'), 'right': x_at('x')}}},
           'constraints': []}
    result = solve(ast, {'S': {'elements': ['a', 'b', 'c']}, 'gain': {'a': 2.0, 'b': -1.0, 'c': 3.0}})
    assert result['status'] == 'OPTIMAL' and result['objective_value'] == pytest.approx(5.0)
    assert result['solution'] == pytest.approx({'x_a': 1, 'x_b': 0, 'x_c': 1})


@pytest.mark.parametrize('p, optimum', [([5, -1, 2], 7.0), ([5, -1], None), ([5, -1, 2, 7], None)])
def test_list_data_of_the_wrong_size_end_to_end(p, optimum):
    # maximize sum(i in 1..3) p[i] * x[i] over booleans: a short list must not read p[3] as 0
    from support.model_builders import binop, indexed, over_range, range_index, sum_
    its = [over_range('i', 1, 3)]
    ast = {'declarations': [param('p', range_index(1, 3)),
                            {'type': 'dvar_indexed', 'name': 'x', 'var_type': 'boolean',
                             'dimensions': [range_index(1, 3)]}],
           'objective': {'type': 'maximize', 'expression': sum_(its, binop('*', indexed('p', 'i'), indexed('x', 'i')))},
           'constraints': []}
    if optimum is None:
        with pytest.raises(SemanticError, match=f"Parameter 'p' has {len(p)} items but declared range 1..3 expects 3."):
            solve(ast, {'p': p})
    else:
        result = solve(ast, {'p': p})
        assert result['status'] == 'OPTIMAL' and result['objective_value'] == pytest.approx(optimum)


# Lists of plain numbers, nested or not: the line is Python's own repr of the
# value; lists that hold anything else (a bool, an int past 64 bits, a float
# that is not finite, a tuple, nesting past a few levels) are written the
# general way and read back as themselves.
NUMBER_LISTS = [
    [0, 1, -1, 7, 2 ** 63 - 1, -2 ** 63],
    [[0.1, -0.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308], [], [3, 2.5]],
    [[[1, [2, [3, [4, [5, [6, [7, [8, [9, [10]]]]]]]]]]]],
    [1, True], [1, 2 ** 64], [1.5, float('inf')], [float('nan'), 2], [1, (2, 3)], [[1], [2, 'a']],
]


@pytest.mark.parametrize('value', NUMBER_LISTS, ids=range(len(NUMBER_LISTS)))
def test_number_lists_are_their_repr_and_read_back(value):
    _, lines = run_phase([], {'v': value})
    ns = exec_lines(lines)
    assert _same(ns['v'], value)
    if all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in _leaves(value)) and \
            all(math.isfinite(x) for x in _leaves(value)):
        assert lines[1] == f'v = {value!r}'


def _leaves(v):
    if isinstance(v, list):
        for x in v:
            yield from _leaves(x)
    else:
        yield v
