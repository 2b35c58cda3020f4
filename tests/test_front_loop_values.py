"""Data computed over long loops (tables over declarations' indices, filters,
set comprehensions, aggregates): past the first few bindings each expression
is read through a program compiled once per loop, the evaluator answering
whatever the program cannot answer exactly. Every value is checked against
Python computing the same expression (OPL's `div`/`mod` truncate toward zero),
types included, and the errors against those the evaluator gives at a loop's
first binding."""
import math

import pytest

from quillon.pellbrook import SemanticError
from support.front import parse

HEAD = "range I = -7..8; range J = -6..9; int k = 3; float h = 0.25; {int} Odd = {j | j in J: j mod 2 != 0};\n"
I = range(-7, 9)
J = range(-6, 10)
ODD = {j for j in J if j % 2 != 0}


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def tmod(a, b):
    return a - b * tdiv(a, b)


# (OPL expression over i, j; the same in Python) for `int t[i in I][j in J]` and `float t[...]`
INT_CASES = [
    ("(i * 7 + j * 13) mod 10", lambda i, j: tmod(i * 7 + j * 13, 10)),
    ("i div 3 - j mod -4 + k", lambda i, j: tdiv(i, 3) - tmod(j, -4) + 3),
    ("-(i - j) * (i + j)", lambda i, j: -(i - j) * (i + j)),
    ("i < j ? i : j * 2", lambda i, j: i if i < j else j * 2),
    ("(i < j) + (i == j) * 2 + (i >= j && j != 0) * 4", lambda i, j: (i < j) + (i == j) * 2 + (i >= j and j != 0) * 4),
    ("(!(i > 0) || j in Odd) + (i > 0 => j < 0)", lambda i, j: (not i > 0 or j in ODD) + (not i > 0 or j < 0)),
    # beyond 64 bits on the way: the evaluator's exact integers
    ("(i + 3037000500) * (j + 3037000500) div 1000000007 div 100000", lambda i, j: tdiv(tdiv(
        (i + 3037000500) * (j + 3037000500), 1000000007), 100000)),
]
FLOAT_CASES = [
    ("i / 4 + j * h", lambda i, j: i / 4 + j * 0.25),
    ("(i - 0.5) * (j + 0.1) / 3", lambda i, j: (i - 0.5) * (j + 0.1) / 3),
    ("i == j / 2 ? 1.5 : -j / 7", lambda i, j: 1.5 if i == j / 2 else -j / 7),
    # an int beyond 2^53 meeting a float: the evaluator's conversion
    ("(i + 9007199254740993) * 1.0 - 9007199254740992.0", lambda i, j: float(i + 9007199254740993) - 9007199254740992.0),
]


@pytest.mark.parametrize("kind, expr, ref", [("int", e, f) for e, f in INT_CASES] +
                         [("float", e, f) for e, f in FLOAT_CASES])
def test_a_table_over_two_indices_holds_each_cell_as_python_computes_it(kind, expr, ref):
    _, dd = parse(HEAD + f"{kind} t[i in I][j in J] = {expr};")
    want = [[ref(i, j) for j in J] for i in I]
    assert dd["t"] == want
    cast = int if kind == "int" else float
    assert {type(v) for row in dd["t"] for v in row} == {cast}


def test_filters_comprehensions_and_aggregates_over_long_loops():
    model = HEAD + """
        {int} near[i in I] = {j | j in J: (i * 7 + j * 13) mod 10 < 3};
        int flag[i in I][j in J] = j in near[i];
        int squares[i in I] = sum(j in near[i]) (j + 7) * (j + 7);
        int firsts[i in I] = first(near[i]);
        int count[i in I] = sum(j in J: j in near[i] && j not in Odd) 1;
        float spread[i in I] = sum(j in J: i != j) (i - j) / 2;
        int most[i in I] = max(j in J: j * i <= 10) j * i;
        {int} sq = {i * i | i in I: i > -k};
        int pairs = sum(i in I, j in J: i * j > 5 || i == j) 1;
    """
    _, dd = parse(model)
    near = [[j for j in J if tmod(i * 7 + j * 13, 10) < 3] for i in I]
    assert dd["squares"] == [sum((j + 7) ** 2 for j in row) for row in near]
    assert dd["firsts"] == [row[0] for row in near]
    assert dd["flag"] == [[int(j in near[a]) for j in J] for a, i in enumerate(I)]
    assert dd["count"] == [sum(1 for j in J if j in near[a] and j not in ODD) for a, i in enumerate(I)]
    assert dd["spread"] == [sum((i - j) / 2 for j in J if i != j) for i in I]
    assert dd["most"] == [max(j * i for j in J if j * i <= 10) for i in I]
    assert dd["sq"] == list(dict.fromkeys(i * i for i in I if i > -3))
    assert dd["pairs"] == sum(1 for i in I for j in J if i * j > 5 or i == j)


# Arrays of sets whose membership a long loop tests (sets of 16 elements or
# more are answered from an index made once per set): integers over a narrow
# span, a wide span, beyond 2^53, floats; each asked for ints, floats, truth
# values and values outside every set.
MEMBER_SETS = """
    {int} Near[i in I] = {j | j in -40..40: (i * 7 + j * 13) mod 10 < 3};
    {int} Wide[i in I] = {j * 1000 + i | j in 1..20};
    {int} Huge[i in I] = {j + 9007199254740990 + i | j in 1..20};
    {float} Halves[i in I] = {j / 2 + i | j in 1..30};
"""
MEMBER_SET_VALUES = {
    "Near": lambda i: [j for j in range(-40, 41) if tmod(i * 7 + j * 13, 10) < 3],
    "Wide": lambda i: [j * 1000 + i for j in range(1, 21)],
    "Huge": lambda i: [j + 9007199254740990 + i for j in range(1, 21)],
    "Halves": lambda i: [j / 2 + i for j in range(1, 31)],
}
MEMBER_CASES = [
    ("Near", "j * 3 in Near[i]", lambda i, j: j * 3),
    ("Near", "j / 2 in Near[i]", lambda i, j: j / 2),
    ("Near", "j - 0.5 not in Near[i]", lambda i, j: j - 0.5),
    ("Near", "(j > 0) in Near[i]", lambda i, j: j > 0),
    ("Near", "j * 1000000 in Near[i]", lambda i, j: j * 1000000),
    ("Near", "(j + 2147483647) * 8 in Near[i]", lambda i, j: (j + 2147483647) * 8),
    ("Wide", "(j + 12) * 1000 + i in Wide[i]", lambda i, j: (j + 12) * 1000 + i),
    ("Wide", "(j + 12) * 1000.0 + i in Wide[i]", lambda i, j: (j + 12) * 1000.0 + i),
    ("Huge", "j + 9007199254740994 in Huge[i]", lambda i, j: j + 9007199254740994),
    ("Halves", "j / 4 + i in Halves[i]", lambda i, j: j / 4 + i),
    ("Halves", "j + i not in Halves[i]", lambda i, j: j + i),
]


@pytest.mark.parametrize("name, expr, value", MEMBER_CASES)
def test_membership_in_arrays_of_sets_over_a_long_loop_is_pythons(name, expr, value):
    _, dd = parse(HEAD + MEMBER_SETS + f"int t[i in I][j in J] = {expr};")
    sets = MEMBER_SET_VALUES[name]
    negate = "not in" in expr
    assert dd["t"] == [[int((value(i, j) in sets(i)) != negate) for j in J] for i in I]


def test_loops_over_texts_and_tuples_keep_their_values():
    names = [f"s{n}" for n in range(20)]
    model = ("{string} S = {" + ", ".join(f'"{s}"' for s in names) + "};\n"
             "{int} at[s in S] = {ord(S, s), ord(S, s) * 2};\n"
             "{string} some = {s | s in S: ord(S, s) mod 3 == 0};\n"
             "int twice[s in S][j in 0..40] = j in at[s];\n"
             "tuple P { int a; string b; }\n"
             "{P} Ps = {<n, s> | n in 1..12, s in S: n mod 5 == ord(S, s) mod 5};\n")
    _, dd = parse(model)
    assert dd["some"] == [s for n, s in enumerate(names) if n % 3 == 0]
    assert dd["twice"] == [[int(j in (n, 2 * n)) for j in range(41)] for n in range(20)]
    assert dd["Ps"] == [(n, s) for n in range(1, 13) for m, s in enumerate(names) if n % 5 == m % 5]


@pytest.mark.parametrize("body, where", [
    ("100 div (i - 30)", "div"),
    ("100 mod (i - 30)", "mod"),
    ("100 / (i - 30)", "/"),
    ("a[(i - 1) mod 5 + 1 + (i == 30)]", "(i - 1)"),
])
def test_an_error_deep_in_a_loop_is_the_one_its_first_binding_gives(body, where):
    """The cell i = 30 fails after many cells were computed by the compiled
    program: the error (text, line, column) is the evaluator's, the same as
    a loop that fails at its first binding gives."""
    late = "int a[1..5] = [1, 2, 3, 4, 5];\nfloat t[i in 10..40] = " + body + ";\n"
    first = late.replace("10..40", "30..40")
    with pytest.raises(SemanticError) as e_late:
        parse(late)
    with pytest.raises(SemanticError) as e_first:
        parse(first)
    assert str(e_late.value) == str(e_first.value).replace("30..40", "10..40")
    assert f"<model>:2:{late.splitlines()[1].index(where) + 1}:" in str(e_late.value)


def test_a_deep_expression_in_a_long_loop_is_computed():
    depth = 150
    expr = "(" * depth + "i" + " + 1)" * depth
    _, dd = parse(f"int t[i in 1..50] = {expr};")
    assert dd["t"] == [i + depth for i in range(1, 51)]


def test_a_comprehension_of_floats_and_of_infinities():
    _, dd = parse("{float} v = {i / 3 | i in 1..30: i mod 4 != 0};\n"
                  "float w[i in 1..20] = i > 10 ? infinity : -i / 0.5;")
    assert dd["v"] == list(dict.fromkeys(i / 3 for i in range(1, 31) if i % 4 != 0))
    assert dd["w"] == [math.inf if i > 10 else -i / 0.5 for i in range(1, 21)]
