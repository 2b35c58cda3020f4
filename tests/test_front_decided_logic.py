"""Comparisons and connectives that read only data, standing inside logic over
decisions: decided per binding of the loops around them and folded away.
Each model's optimum is compared with an enumeration of every assignment of
its small integer domains, the conditions written here from the model's
meaning (None: no assignment satisfies them, and the model is infeasible)."""
import itertools

import pytest

from support.front import compile_and_run

HEAD = ("range I = 1..4; int n[I] = [0, 2, 0, 5]; {int} T[I] = [{}, {1}, {}, {2, 3}]; {int} E = {};\n"
        "string nm[I] = [\"a\", \"b\", \"a\", \"c\"]; int c[I] = [3, 1, 2, 1];\n"
        "dvar int x[I] in 0..3; dvar int y in 0..3;\n")
N = {1: 0, 2: 2, 3: 0, 4: 5}
T = {1: set(), 2: {1}, 3: set(), 4: {2, 3}}
NM = {1: "a", 2: "b", 3: "a", 4: "c"}
C = {1: 3, 2: 1, 3: 2, 4: 1}
I = range(1, 5)


def imp(p, q):
    return (not p) or q


def _enumerated(sense, cond):
    best = None
    for values in itertools.product(range(4), repeat=5):
        x = dict(zip(I, values[:4]))
        y = values[4]
        if cond(x, y):
            o = sum(C[i] * x[i] for i in I) + y
            if best is None or (o > best if sense == "max" else o < best):
                best = o
    return best


# (constraints, sense, the same conditions in Python)
CASES = {
    "disjunction with a false constant": (
        "(y <= 1) || (-3 == 2);", "max", lambda x, y: y <= 1),
    "disjunction with a true constant": (
        "(y <= 1) || (3 == 3);", "max", lambda x, y: True),
    "conjunction with a negated count of an empty set": (
        "!(card(E) == 0) && y <= 2;", "max", lambda x, y: False),
    "implication from a false constant": (
        "(1 == 2) => y <= 1;", "max", lambda x, y: True),
    "implication into a false constant": (
        "(y >= 2) => (1 == 2);", "max", lambda x, y: y < 2),
    "data antecedent per binding": (
        "forall(i in I) (n[i] > 0) => x[i] >= 1;", "min",
        lambda x, y: all(imp(N[i] > 0, x[i] >= 1) for i in I)),
    "data antecedent with a disjunctive consequent": (
        "forall(i in I) (n[i] > 0) => (x[i] >= 2 || y >= 3);", "min",
        lambda x, y: all(imp(N[i] > 0, x[i] >= 2 or y >= 3) for i in I)),
    "data in a conjunctive antecedent": (
        "forall(i in I) (n[i] > 0 && y >= 2) => x[i] >= 3;", "max",
        lambda x, y: all(imp(N[i] > 0 and y >= 2, x[i] >= 3) for i in I)),
    "data consequent": (
        "forall(i in I) x[i] >= 1 => (n[i] > 0);", "max",
        lambda x, y: all(imp(x[i] >= 1, N[i] > 0) for i in I)),
    "data truth equal to a comparison": (
        "forall(i in I) (n[i] > 0) == (x[i] >= 2);", "min",
        lambda x, y: all((N[i] > 0) == (x[i] >= 2) for i in I)),
    "count of a set per binding in a disjunction": (
        "forall(i in I) (card(T[i]) == 0) || x[i] >= 2;", "min",
        lambda x, y: all(len(T[i]) == 0 or x[i] >= 2 for i in I)),
    "data conjunct under a disjunction": (
        "forall(i in I) (n[i] > 0 && x[i] >= 1) || y >= 3;", "min",
        lambda x, y: all((N[i] > 0 and x[i] >= 1) or y >= 3 for i in I)),
    "negated disjunction holding data": (
        "forall(i in I) !(n[i] > 9 || x[i] >= 2);", "max",
        lambda x, y: all(not (N[i] > 9 or x[i] >= 2) for i in I)),
    "conjunction with data false for some bindings": (
        "forall(i in I) (n[i] > 1) && x[i] >= 1;", "max", lambda x, y: False),
    "conjunction with data true for the bindings kept": (
        "forall(i in I: n[i] > 1) (n[i] > 1) && x[i] >= 1;", "min",
        lambda x, y: all(x[i] >= 1 for i in I if N[i] > 1)),
    "text comparison in a disjunction": (
        "forall(i in I) (nm[i] == \"a\") || x[i] >= 2;", "min",
        lambda x, y: all(NM[i] == "a" or x[i] >= 2 for i in I)),
    "two data conditions in one statement": (
        "forall(i in I) (n[i] == 0) || (card(T[i]) > 1) || x[i] + y >= 4;", "min",
        lambda x, y: all(N[i] == 0 or len(T[i]) > 1 or x[i] + y >= 4 for i in I)),
    "decided disjunction as a 0/1 term": (
        "y == ((x[1] >= 1) || (2 == 3)) + ((x[2] >= 2) && (1 < 2));", "max",
        lambda x, y: y == (x[1] >= 1) + (x[2] >= 2)),
    "count of disjunctions holding data": (
        "sum(i in I) ((n[i] > 0) || x[i] >= 1) >= 3;", "min",
        lambda x, y: sum(N[i] > 0 or x[i] >= 1 for i in I) >= 3),
    "data condition of the previous index": (
        "forall(i in I: i > 1) (n[i - 1] > 0) || (x[i] <= x[i - 1] - 1);", "max",
        lambda x, y: all(N[i - 1] > 0 or x[i] <= x[i - 1] - 1 for i in I if i > 1)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_data_inside_logic_matches_enumeration(name):
    body, sense, cond = CASES[name]
    model = HEAD + (f"{'maximize' if sense == 'max' else 'minimize'} sum(i in I) c[i] * x[i] + y;\n"
                    f"subject to {{ {body} }}")
    _, _, _, res = compile_and_run(model)
    expected = _enumerated(sense, cond)
    if expected is None:
        assert res["status"] == "INFEASIBLE", res
    else:
        assert res["status"] == "OPTIMAL", res.get("message")
        assert res["objective_value"] == pytest.approx(expected)
