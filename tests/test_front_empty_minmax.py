"""Maxima and minima over decisions whose set selects nothing for some
binding. OPL gives a minimum over nothing the value infinity: as a side of a
comparison it is decided there, per binding. A maximum over nothing, or an
empty minimum inside arithmetic, is refused at the aggregate. Optima are
compared with an enumeration written from the model's meaning, where a min
over nothing is math.inf."""
import itertools
import math

import pytest

from support.front import compile_and_run

HEAD = ("range I = 1..3; int w[I] = [0, 2, 3];\n"
        "dvar int x[I] in 0..3; dvar int z[I] in 0..3; dvar int y in 0..3;\n")
I = range(1, 4)
W = {1: 0, 2: 2, 3: 3}


def lo(x, js):
    return min((x[j] for j in js), default=math.inf)


def _enumerated(sense, objective, cond):
    best = None
    for values in itertools.product(range(4), repeat=7):
        x = dict(zip(I, values[0:3]))
        z = dict(zip(I, values[3:6]))
        y = values[6]
        if cond(x, z, y):
            o = objective(x, z, y)
            if best is None or (o > best if sense == "max" else o < best):
                best = o
    return best


def _before(i):
    return [j for j in I if j < i]


# (constraints, sense, objective text, objective, conditions)
CASES = {
    "empty minimum in a disjunction": (
        "forall(i in I) (min(j in I: j < i) x[j] >= 2) || y >= 3;",
        "min", "sum(i in I) x[i] + y", lambda x, z, y: sum(x.values()) + y,
        lambda x, z, y: all(lo(x, _before(i)) >= 2 or y >= 3 for i in I)),
    "a second minimum empty for some binding": (
        "forall(i in I) (min(j in I) x[j] >= 1) || (min(j in I: j < i) x[j] >= 2) || y >= 3;",
        "min", "sum(i in I) x[i] + y", lambda x, z, y: sum(x.values()) + y,
        lambda x, z, y: all(lo(x, I) >= 1 or lo(x, _before(i)) >= 2 or y >= 3 for i in I)),
    "empty minimum as an antecedent": (
        "forall(i in I) (min(j in I: j < i) x[j] <= 1) => z[i] >= 2;",
        "min", "sum(i in I) (z[i] - x[i])", lambda x, z, y: sum(z.values()) - sum(x.values()),
        lambda x, z, y: all(not lo(x, _before(i)) <= 1 or z[i] >= 2 for i in I)),
    "empty minimum as a consequent": (
        "forall(i in I) z[i] >= 1 => (min(j in I: j < i) x[j] >= z[i]);",
        "max", "sum(i in I) (z[i] - x[i])", lambda x, z, y: sum(z.values()) - sum(x.values()),
        lambda x, z, y: all(not z[i] >= 1 or lo(x, _before(i)) >= z[i] for i in I)),
    "empty minimum bounding a column": (
        "forall(i in I) z[i] <= min(j in I: j < i) x[j]; sum(i in I) x[i] <= 4;",
        "max", "sum(i in I) z[i]", lambda x, z, y: sum(z.values()),
        lambda x, z, y: all(z[i] <= lo(x, _before(i)) for i in I) and sum(x.values()) <= 4),
    "empty minimum equal to a column": (
        "forall(i in I) z[i] == min(j in I: j < i) x[j];",
        "max", "sum(i in I) z[i]", lambda x, z, y: sum(z.values()),
        lambda x, z, y: all(z[i] == lo(x, _before(i)) for i in I)),
    "equality kept to the bindings with terms": (
        "forall(i in I: i > 1) z[i] == min(j in I: j < i) x[j]; sum(i in I) x[i] <= 3;",
        "max", "sum(i in I) z[i]", lambda x, z, y: sum(z.values()),
        lambda x, z, y: all(z[i] == lo(x, _before(i)) for i in I if i > 1) and sum(x.values()) <= 3),
    "minimum over a data filter": (
        "forall(i in I) (min(j in I: w[j] > i) x[j] >= 2) || z[i] >= 3;",
        "min", "sum(i in I) (x[i] + z[i])", lambda x, z, y: sum(x.values()) + sum(z.values()),
        lambda x, z, y: all(lo(x, [j for j in I if W[j] > i]) >= 2 or z[i] >= 3 for i in I)),
    "minimum empty under every binding": (
        "(min(j in I: j > 5) x[j] >= 2) || y >= 3; y <= 1;",
        "max", "y", lambda x, z, y: y,
        lambda x, z, y: (math.inf >= 2 or y >= 3) and y <= 1),
}


@pytest.mark.parametrize("name", list(CASES))
def test_empty_minimum_matches_enumeration(name):
    body, sense, objective, fn, cond = CASES[name]
    model = HEAD + (f"{'maximize' if sense == 'max' else 'minimize'} {objective};\n"
                    f"subject to {{ {body} }}")
    _, _, _, res = compile_and_run(model)
    expected = _enumerated(sense, fn, cond)
    if expected is None:
        assert res["status"] == "INFEASIBLE", res
    else:
        assert res["status"] == "OPTIMAL", res.get("message")
        assert res["objective_value"] == pytest.approx(expected)


# (model body, the aggregate refused: the first one written)
REFUSED = {
    "maximum in a disjunction": (
        "minimize y; subject to { forall(i in I) (max(j in I: j < i) x[j] <= 1) || y >= 3; }", "max"),
    "maximum bounded below by a column": (
        "minimize y; subject to { forall(i in I) z[i] >= max(j in I: j < i) x[j]; }", "max"),
    "maximum minimised": (
        "minimize max(j in I: j > 5) x[j]; subject to { y >= 1; }", "max"),
    "minimum in a sum": (
        "maximize sum(i in I) min(j in I: j < i) x[j]; subject to { y >= 1; }", "min"),
    "minimum times a column against a minimum": (
        "maximize y; subject to { y * min(j in I: j > 5) x[j] <= min(j in I: j > 5) z[j]; }", "min"),
    "minimum in a sum against a minimum": (
        "maximize y; subject to { forall(i in I) y + min(j in I: j > i) x[j] <= min(j in I: j > i) z[j]; }", "min"),
    "minimum inside arithmetic": (
        "minimize y; subject to { forall(i in I) (min(j in I: j < i) x[j] + 1 >= 2) || y >= 3; }", "min"),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_empty_aggregate_without_a_value_is_refused_at_it(name):
    from quillon.pellbrook import SemanticError

    body, kind = REFUSED[name]
    with pytest.raises(SemanticError) as info:
        compile_and_run(HEAD + body)
    err = info.value
    assert (err.lineno, err.offset) == (3, body.index(kind + "(") + 1)
    assert f"is a {'maximum' if kind == 'max' else 'minimum'} over an empty set" in str(err)


# over data: a minimum of nothing is infinity, a maximum of nothing has no value
DATA_HEAD = "{int} E = {}; int v[1..3] = [4, 2, 7];\ndvar float x;\n"


@pytest.mark.parametrize("body, holds", [
    ("minimize x; subject to { forall(j in 1..3) x >= minl(5, min(i in 1..3: i > j) v[i]); }",
     lambda x: all(x >= min(5, min((v for i, v in zip((1, 2, 3), (4, 2, 7)) if i > j), default=math.inf))
                   for j in (1, 2, 3))),
    ("maximize x; subject to { forall(j in 1..3) x <= min(i in 1..3: i >= j) v[i]; }",
     lambda x: all(x <= min(v for i, v in zip((1, 2, 3), (4, 2, 7)) if i >= j) for j in (1, 2, 3))),
    ("maximize x; subject to { x <= 9; x <= min(i in E) v[i]; }", lambda x: x <= 9),
])
def test_empty_data_minimum_is_infinity(body, holds):
    _, _, _, res = compile_and_run(DATA_HEAD + body)
    best = (max if body.startswith("maximize") else min)(x for x in range(-20, 21) if holds(x))
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(best)


@pytest.mark.parametrize("body", [
    "float m = max(i in E) v[i];\nminimize x; subject to { x >= m; }",
    "minimize x;\nsubject to { x >= 0; forall(j in 1..3) x >= max(i in 1..3: i > j) v[i]; }",
    "minimize x;\nsubject to { x >= max(i in E) v[i]; }",
])
def test_empty_data_maximum_is_refused_where_written(body):
    from quillon.pellbrook import SemanticError

    with pytest.raises(SemanticError) as info:
        compile_and_run(DATA_HEAD + body)
    err = info.value
    lines = (DATA_HEAD + body).splitlines()
    k = next(k for k, text in enumerate(lines) if "max(" in text)
    assert (err.lineno, err.offset) == (k + 1, lines[k].index("max(") + 1)
    assert "'max' over an empty set" in str(err)
