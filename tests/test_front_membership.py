"""`e in S` and `e not in S` as constraints over decisions: a range is the
ranged row, a data set of numbers the disjunction of equalities (its
complement the conjunction of differences). Each optimum is checked by
enumerating the two integer columns over their domains."""
import itertools

import pytest

from support.front import compile_and_run

HEAD = "{int} S = {1, 3, 5}; {int} E = {}; range R = 2..4; int lo = 1;\n" \
       "dvar int y in 0..6; dvar int w in 0..6;\n"
S = {1, 3, 5}

# (constraints, objective, the same constraints as a predicate over (y, w))
CASES = [
    ("y in 1..3;", "maximize y", lambda y, w: 1 <= y <= 3),
    ("y in lo + 1..lo + 3; w >= 6 - y;", "minimize y + w", lambda y, w: 2 <= y <= 4 and w >= 6 - y),
    ("y not in 0..2;", "minimize y", lambda y, w: not 0 <= y <= 2),
    ("y not in R; y + w >= 7;", "minimize 3 * y + w", lambda y, w: not 2 <= y <= 4 and y + w >= 7),
    ("y in R;", "minimize y", lambda y, w: y in range(2, 5)),
    ("y in S; y >= 2;", "minimize y", lambda y, w: y in S and y >= 2),
    ("y not in S; y >= 2; w == y;", "minimize y + w", lambda y, w: y not in S and y >= 2 and w == y),
    ("y in S union {6}; w in S; y + w <= 8;", "maximize 2 * y + w",
     lambda y, w: y in S | {6} and w in S and y + w <= 8),
    ("(y in 1..2) => (w >= 4); y >= 1;", "minimize y + w", lambda y, w: (not 1 <= y <= 2 or w >= 4) and y >= 1),
    ("(y in S) || (w in 4..5); y + w >= 1;", "minimize y + 2 * w", lambda y, w: (y in S or 4 <= w <= 5) and y + w >= 1),
    ("y not in E; w not in E;", "maximize y - w", lambda y, w: True),
    ("y in E || w >= 2;", "minimize w - y", lambda y, w: w >= 2),
    ("forall(i in 1..3: i in 2..3) y >= i;", "minimize y", lambda y, w: y >= 3),
]


@pytest.mark.parametrize("rows, objective, holds", CASES)
def test_membership_over_decisions_matches_enumeration(rows, objective, holds):
    sense, expr = objective.split(" ", 1)
    value = eval("lambda y, w: " + expr)
    feasible = [value(y, w) for y, w in itertools.product(range(7), repeat=2) if holds(y, w)]
    best = (min if sense == "minimize" else max)(feasible)
    _, _, _, res = compile_and_run(HEAD + objective + "; subject to { " + rows + " }")
    assert res["status"] == "OPTIMAL", res.get("message")
    assert res["objective_value"] == pytest.approx(best)


@pytest.mark.parametrize("rows, word, text", [
    ("forall(i in 1..2) y in {i, i + 2};", "{i", "reads no loop index"),
    ('{string} T = {"a"};\nminimize y; subject to { y in T; }', "T;", "set of numbers"),
    ("dvar float u in 0..4;\nminimize u; subject to { u not in 1..2; }", "not in", "integer expression"),
    ("dvar float u in 0..4;\nminimize u; subject to { y + 0.5 * u not in S; }", "not in", "integer expression"),
])
def test_membership_that_cannot_be_encoded_is_refused_where_written(rows, word, text):
    from quillon.quillon_core import OPLSyntaxError

    model = HEAD + (rows if rows.startswith(("{", "dvar")) else "minimize y; subject to { " + rows + " }")
    with pytest.raises(OPLSyntaxError) as err:
        compile_and_run(model)
    line = model.splitlines()[-1]
    assert (err.value.lineno, err.value.offset) == (len(model.splitlines()), line.index(word) + 1)
    assert text in str(err.value)
