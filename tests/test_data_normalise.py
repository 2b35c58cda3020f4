"""Data phase: two-dimensional data rewritten into dictionaries of rows."""
import pytest

from support.model_builders import name, num, set_dim
from quillon.pellbrook import SemanticError
from support.data_support import param, range_decl, range_dim, run_phase

R13 = range_dim('R', num(1), num(3))


def _set_by_range(p_data, set_data=('a', 'b'), rng=R13, extra=()):
    data = {'p': p_data}
    if set_data is not None:
        data['S'] = list(set_data) if isinstance(set_data, tuple) else set_data
    gen, _ = run_phase([param('p', set_dim('S'), rng), *extra], data)
    return gen.data_dict['p']


@pytest.mark.parametrize('before, after', [
    ({'a': [1, 2, 3], 'b': (4, 5, 6)}, {'a': {1: 1.0, 2: 2.0, 3: 3.0}, 'b': {1: 4.0, 2: 5.0, 3: 6.0}}),
    ({'a': {'2': 7, 9: 1}}, {'a': {2: 7.0, 9: 1.0}}),
    ([[1, 2, 3], [4, True, 6.5]], {'a': {1: 1.0, 2: 2.0, 3: 3.0}, 'b': {1: 4.0, 2: 1.0, 3: 6.5}}),
    ({('a', 1): 2.0}, {('a', 1): 2.0}),      # keyed by (row, column): untouched
    ({}, {}),
])
def test_set_by_range(before, after):
    result = _set_by_range(before)
    assert result == after
    assert all(type(v) is float for row in result.values() if isinstance(row, dict) for v in row.values())
    assert all(type(k) is int for row in result.values() if isinstance(row, dict) for k in row)


def test_set_by_range_bounds_and_set_forms():
    rng01 = range_dim('R', num(0), num(1))
    assert _set_by_range([[1, 2], [3, 4]], ('x', 'y'), rng01) == {'x': {0: 1.0, 1: 2.0}, 'y': {0: 3.0, 1: 4.0}}
    # tuples from list elements, plain elements bare, {'elements': [...]} unwrapped
    assert _set_by_range([[1, 2], [3, 4]], [[1, 2], [3, 4]], rng01) == {(1, 2): {0: 1.0, 1: 2.0},
                                                                        (3, 4): {0: 3.0, 1: 4.0}}
    assert _set_by_range([[1, 2], [3, 4]], {'elements': ['p', 'q']}, rng01) == {'p': {0: 1.0, 1: 2.0},
                                                                               'q': {0: 3.0, 1: 4.0}}


@pytest.mark.parametrize('data, set_data, rng', [
    ([[1, 2, 3], [4, 5, 6]], None, R13),                     # unknown set
    ({'a': [1, 2, 3]}, ('a',), range_dim('R')),              # no bounds on the dimension
    ({'a': [1, 2, 3]}, ('a',), range_dim('R', 1, 3)),        # bare numbers are not bound nodes
    (((1, 2, 3), (4, 5, 6)), ('a', 'b'), R13),               # a tuple of rows
])
def test_set_by_range_untouched(data, set_data, rng):
    assert _set_by_range(data, set_data, rng) == data


@pytest.mark.parametrize('data, message', [
    ([[1, 2, 3]], "Parameter 'p' has 1 items but declared set 'S' has 2 elements."),        # too few rows
    ([[1, 2], [3, 4]], "Parameter 'p' row 1 has 2 items but declared range 'R' expects 3."),  # short rows
])
def test_set_by_range_list_of_the_wrong_size_is_refused(data, message):
    # left as a list by the normalisation, then refused instead of read with missing values
    with pytest.raises(SemanticError) as ei:
        _set_by_range(data)
    assert str(ei.value) == 'Semantic Error: ' + message


def test_set_by_range_from_declared_set_and_dict_data_over_unknown_set():
    decl = {'type': 'typed_set', 'name': 'S', 'value': ['a', 'b']}
    gen, _ = run_phase([decl, param('p', set_dim('S'), R13)], {'p': [[1, 2, 3], [4, 5, 6]]})
    assert gen.data_dict['p'] == {'a': {1: 1.0, 2: 2.0, 3: 3.0}, 'b': {1: 4.0, 2: 5.0, 3: 6.0}}
    assert _set_by_range({'z': [1, 2, 3]}, None) == {'z': {1: 1.0, 2: 2.0, 3: 3.0}}


def test_set_by_range_empty_range_and_normalised_data_is_stable():
    assert _set_by_range([], [], range_dim('R', num(3), num(1))) == {}
    once = _set_by_range([[1, 2, 3], [4, 5, 6]])
    assert _set_by_range(once) == once


@pytest.mark.parametrize('data, key, n, expected', [
    ({'a': [1, 2], 'b': [4, 5, 6]}, "'a'", 2, 3),
    ({('a', 1): (1, 2, 3, 4)}, "('a', 1)", 4, 3),
])
def test_set_by_range_wrong_row_length_raises(data, key, n, expected):
    with pytest.raises(SemanticError) as ei:
        _set_by_range(data)
    assert str(ei.value) == f"Semantic Error: Parameter 'p' row {key} has {n} values but {expected} are expected."


def test_bad_cell_ends_the_phase():
    with pytest.raises(TypeError):
        _set_by_range({'a': [1, None, 3]})


@pytest.mark.parametrize('normalise', [_set_by_range, lambda rows: _set_by_set(rows, s2=(1, 2, 3))])
def test_text_cells_stay_text(normalise):
    # the cells of an array of strings: '4' is the text "4", never the number 4
    result = normalise({'a': ['4', 'abc', 2], 'b': ['', 'x', 'y']})
    assert result == {'a': {1: '4', 2: 'abc', 3: 2.0}, 'b': {1: '', 2: 'x', 3: 'y'}}


def test_bad_column_key():
    with pytest.raises(ValueError):
        _set_by_range({'a': {'1.5': 1}})


# ---- set by set -------------------------------------------------------------

def _set_by_set(p_data, s1=('a', 'b'), s2=('x', 'y', 'z')):
    data = {'p': p_data, 'A': list(s1), 'B': list(s2)}
    gen, _ = run_phase([param('p', set_dim('A'), set_dim('B'))], data)
    return gen.data_dict['p']


@pytest.mark.parametrize('before, after', [
    ([[1, 2, 3], [4, 5, 6]], {'a': {'x': 1.0, 'y': 2.0, 'z': 3.0}, 'b': {'x': 4.0, 'y': 5.0, 'z': 6.0}}),
    ({'b': {'y': 5}, 'a': [1, 2, 3]}, {'b': {'y': 5.0}, 'a': {'x': 1.0, 'y': 2.0, 'z': 3.0}}),
    ({('a', 1): 2.0}, {('a', 1): 2.0}),
])
def test_set_by_set(before, after):
    result = _set_by_set(before)
    assert result == after
    assert list(result) == list(after)


def test_set_by_set_needs_both_sets_and_checks_rows():
    assert _set_by_set({'a': {'x': 1}}, s2=()) == {'a': {'x': 1}}
    with pytest.raises(SemanticError, match=r"Parameter 'p' row 'a' has 2 values but 3 are expected\."):
        _set_by_set({'a': [1, 2]})
    with pytest.raises(SemanticError, match=r"Parameter 'p' row 1 has 2 items but declared set 'B' has 3 elements\."):
        _set_by_set([[1, 2], [3, 4]])


def test_set_by_set_tuple_elements():
    assert _set_by_set([[1]], s1=([1, 'a'],), s2=('x',)) == {(1, 'a'): {'x': 1.0}}


# ---- set of tuples by a range found by name --------------------------------

def _tuple_set_by_range(p_data, data, decls=()):
    gen, _ = run_phase([*decls, param('p', set_dim('S'), range_dim('R'))], dict(data, p=p_data))
    return gen.data_dict['p']


def test_tuple_set_by_inline_range():
    result = _tuple_set_by_range([[1, 2, 3], [4, 5, 6]], {'S': {'elements': [[1, 'a'], [2, 'b']]}, 'n': 3},
                                 [range_decl('R', num(1), name('n'))])
    assert result == {(1, 'a'): {1: 1.0, 2: 2.0, 3: 3.0}, (2, 'b'): {1: 4.0, 2: 5.0, 3: 6.0}}


def test_tuple_set_by_range_data_and_plain_elements_bare():
    # plain set elements key their rows bare, so a lookup by (element, j) walks p[element][j]
    result = _tuple_set_by_range([[1, 2], [3, 4]], {'S': ['x', 'y'], 'R': {'type': 'range_data', 'start': '0', 'end': 1.9}})
    assert result == {'x': {0: 1.0, 1: 2.0}, 'y': {0: 3.0, 1: 4.0}}


def test_tuple_set_from_declaration():
    decls = [{'type': 'set_of_tuples', 'name': 'S', 'value': [{'elements': [1, 'a']}]}, range_decl('R', num(1), num(2))]
    assert _tuple_set_by_range([[7, 8]], {}, decls) == {(1, 'a'): {1: 7.0, 2: 8.0}}


def test_tuple_set_by_range_untouched_or_failing():
    decls = [range_decl('R', num(1), num(3))]
    with pytest.raises(SemanticError, match=r"Parameter 'p' has 1 items but declared set 'S' has 2 elements\."):
        _tuple_set_by_range([[1, 2, 3]], {'S': [[1, 'a'], [2, 'b']]}, decls)
    decls_ext = [{'type': 'set_of_tuples_external', 'name': 'S'}]
    assert _tuple_set_by_range([[1, 2]], {}, decls_ext) == [[1, 2]]      # set unknown: no bounds needed
    with pytest.raises(SemanticError) as ei:
        _tuple_set_by_range([[1, 2]], {'S': [[1, 'a']], 'R': [1, 2]})
    assert str(ei.value) == "Semantic Error: Named range 'R' has no bounds."


def test_set_elements_from_the_first_usable_declaration():
    decls = [{'type': 'typed_set_external', 'name': 'S'},                   # passed over
             {'type': 'set_of_tuples', 'name': 'S', 'value': []},            # empty: passed over
             {'type': 'set_declaration', 'name': 'S', 'value': ['u', 'v']},
             {'type': 'typed_set', 'name': 'S', 'value': ['other', 'one']},
             param('p', set_dim('S'), R13)]
    gen, _ = run_phase(decls, {'p': [[1, 2, 3], [4, 5, 6]]})
    assert list(gen.data_dict['p']) == ['u', 'v']


def test_empty_data_over_a_huge_range():
    rng = range_dim('R', num(1), num(10 ** 30))
    assert _set_by_range([], [], rng) == {}
    gen, _ = run_phase([param('p', set_dim('S'), range_dim('R'))],
                       {'p': [], 'S': [], 'R': {'type': 'range_data', 'start': 1, 'end': 10 ** 30}})
    assert gen.data_dict['p'] == {}


def test_unknown_bound_operator():
    # bounds carried by the dimension: an unknown operator leaves the data as it is
    bad = {'type': 'binop', 'op': '%', 'left': num(7), 'right': num(2)}
    assert _set_by_range({'a': [1, 2, 3]}, ('a',), range_dim('R', num(1), bad)) == {'a': [1, 2, 3]}
    # bounds found by name: the unknown operator raises instead of being read as floor division
    with pytest.raises(SemanticError) as ei:
        _tuple_set_by_range([[1, 2, 3]], {'S': [[1, 'a']]}, [range_decl('R', num(1), bad)])
    assert str(ei.value) == 'Semantic Error: Unsupported binop in range bound expr: %'
