"""The handler's boolean forms: boolean trees, implies and AND/OR chains
compared with literals (on either side, by every operator), "!=" and negated
comparisons, boolean variables equal to boolean expressions, and AND/OR trees
required true. Every model is solved by the emitted script and by the
independent enumeration of tests/support/reference.py; a table of shapes also
states the optimum each must reach."""
import random

import pytest

from support.running import generate
from support.model_builders import binop, indexed, iterator, name, num, over_range, paren, constraint as CMP, forall, BOOL, TRUE, FALSE, cmp
from quillon.pellbrook import SemanticError
from support.bool_trees import and_ as AND, implies as IMPLIES, not_ as NOT, or_ as OR
from support.reference import solved_reference
from support.handler_models import DECLS, DOMAINS, agree, model, solved

# models without bounds on x and y are built on purpose in a few row tests
pytestmark = pytest.mark.filterwarnings("ignore:Big-M estimate:RuntimeWarning")

b1, b2, b3, x, y = name("b1"), name("b2"), name("b3"), name("x"), name("y")


def EQ(v, value):
    """the literal v == value (a constraint node, as in boolean trees)"""
    return CMP("==", v, num(value))


def lin(*terms):
    """sum of coefficient * variable node"""
    expr = None
    for c, v in terms:
        t = binop("*", num(c), v)
        expr = t if expr is None else binop("+", expr, t)
    return expr


# ---------------------------------------------------------------------------
# Shapes and the optimum each must reach

ALL = lin((1, x), (1, y), (1, b1), (1, b2))  # at most 12

SHAPES = [
    # boolean trees compared with literals, by every operator
    ("and == false", [CMP("==", AND(EQ(b1, 1), EQ(b2, 1)), FALSE)], ALL, 11),
    ("and == 0", [CMP("==", AND(EQ(b1, 1), EQ(b2, 1)), num(0))], ALL, 11),
    ("or == false", [CMP("==", OR(EQ(b1, 1), EQ(b2, 1)), FALSE)], ALL, 10),
    ("and != 1", [CMP("!=", AND(EQ(b1, 1), EQ(b2, 1)), num(1))], ALL, 11),
    ("and != true", [CMP("!=", AND(EQ(b1, 1), EQ(b2, 1)), TRUE)], ALL, 11),
    ("or <= 0", [CMP("<=", OR(EQ(b1, 1), EQ(b2, 1)), num(0))], ALL, 10),
    ("or <= false", [CMP("<=", OR(EQ(b1, 1), EQ(b2, 1)), FALSE)], ALL, 10),
    ("and >= 1", [CMP(">=", AND(EQ(b1, 1), EQ(b2, 0)), num(1))], ALL, 11),
    ("and >= true", [CMP(">=", AND(EQ(b1, 1), EQ(b2, 0)), TRUE)], ALL, 11),
    ("not >= 1", [CMP(">=", NOT(EQ(b1, 1)), num(1))], ALL, 11),
    ("and >= 0 holds", [CMP(">=", AND(EQ(b1, 1), EQ(b2, 0)), num(0))], ALL, 12),
    ("and == 2 never", [CMP("==", AND(EQ(b1, 1), EQ(b2, 0)), num(2))], ALL, None),
    # a variable on the right equals the tree's truth
    ("and == y", [CMP("==", AND(EQ(b1, 1), EQ(b2, 1)), y)], ALL, 8),
    ("and == y, y kept from 1", [CMP("==", AND(EQ(b1, 1), EQ(b2, 1)), y), CMP("<=", y, num(0))], ALL, 6),
    ("and == p (a parameter)", [CMP("==", AND(EQ(b1, 1), EQ(b2, 1)), name("p"))], ALL, 11),
    # literals 0/1 on either side of AND/OR trees
    ("1 == (and)", [CMP("==", num(1), paren(AND(EQ(x, 1), EQ(y, 1))))], ALL, 4),
    ("(or of comparisons) == 1",
     [CMP("==", paren(OR(cmp("<=", x, num(3)), cmp("<=", y, num(2)))), num(1))], ALL, 10),
    ("true == (or)", [CMP("==", TRUE, paren(OR(EQ(b1, 0), EQ(b2, 0))))], ALL, 11),
    ("false == (or)", [CMP("==", FALSE, paren(OR(EQ(b1, 1), EQ(b2, 1))))], ALL, 10),
    ("(and) != false", [CMP("!=", paren(AND(EQ(b1, 0), EQ(b2, 0))), FALSE)], ALL, 10),
    # the literal of an integer column goes through a comparison flag
    ("false == (x == 1 and y == 1), x = 3, y = 1",
     [CMP("==", FALSE, paren(AND(EQ(x, 1), EQ(y, 1)))), CMP("==", x, num(3)), CMP("==", y, num(1))], ALL, 6),
    ("false == (x == 1 and y == 1)",
     [CMP("==", FALSE, paren(AND(EQ(x, 1), EQ(y, 1)))), CMP("<=", x, num(1)), CMP("<=", y, num(1))], ALL, 3),
    # implies compared with literals
    ("implies == true", [CMP("==", IMPLIES(EQ(b1, 1), EQ(b2, 1)), TRUE)], lin((1, b1), (-1, b2)), 0),
    ("implies == 1", [CMP("==", IMPLIES(EQ(b1, 1), EQ(b2, 1)), num(1))], lin((1, b1), (-1, b2)), 0),
    ("implies == false", [CMP("==", IMPLIES(EQ(b1, 1), EQ(b2, 1)), FALSE)], lin((-1, b1), (1, b2)), -1),
    ("implies == 0", [CMP("==", IMPLIES(EQ(b1, 1), EQ(b2, 1)), num(0))], lin((-1, b1), (1, b2)), -1),
    ("implies != true", [CMP("!=", IMPLIES(EQ(b1, 1), EQ(b2, 1)), TRUE)], lin((-1, b1), (1, b2)), -1),
    ("implies != false", [CMP("!=", IMPLIES(EQ(b1, 1), EQ(b2, 1)), FALSE)], lin((1, b1), (-1, b2)), 0),
    ("implies >= 1", [CMP(">=", IMPLIES(EQ(b1, 1), EQ(b2, 1)), num(1))], lin((1, b1), (-1, b2)), 0),
    ("implies == 2 never", [CMP("==", IMPLIES(EQ(b1, 1), EQ(b2, 1)), num(2))], lin((1, b1),), None),
    # not-equal
    ("x != 2 below 2", [CMP("!=", x, num(2)), CMP("<=", x, num(2))], x, 1),
    ("x != 2 above 2", [CMP("!=", x, num(2)), CMP(">=", x, num(2))], lin((-1, x),), -3),
    ("x != y", [CMP("!=", x, y), CMP("<=", x, num(3)), CMP("<=", y, num(3))], lin((1, x), (1, y)), 5),
    ("b1 != b2", [CMP("!=", b1, b2)], lin((1, b1), (1, b2)), 1),
    ("b1 != 1", [CMP("!=", b1, num(1))], b1, 0),
    ("0 != b1", [CMP("!=", num(0), b1)], lin((-1, b1),), -1),
    ("x != x", [CMP("!=", x, x)], x, None),
    ("b1 != b1", [CMP("!=", b1, b1)], b1, None),
    ("(b1 == 1) != (x <= 2)", [CMP("!=", EQ(b1, 1), cmp("<=", x, num(2)))], lin((1, x), (1, b1)), 6),
    ("tree != y", [CMP("!=", AND(EQ(b1, 1), EQ(b2, 1)), y)], lin((1, b1), (1, b2), (-1, y)), 2),
    # negated comparisons
    ("not(x <= 3) == true", [CMP("==", NOT(CMP("<=", x, num(3))), TRUE)], lin((-1, x),), -4),
    ("(x <= 3) == false", [CMP("==", cmp("<=", x, num(3)), FALSE)], lin((-1, x),), -4),
    ("not(x >= 2) == true", [CMP("==", NOT(CMP(">=", x, num(2))), TRUE)], x, 1),
    ("not(x == 2) == true", [CMP("==", NOT(CMP("==", x, num(2))), TRUE), CMP("<=", x, num(2))], x, 1),
    ("not(x != 2) == true", [CMP("==", NOT(CMP("!=", x, num(2))), TRUE)], x, 2),
    ("not(x < 3) == true", [CMP("==", NOT(CMP("<", x, num(3))), TRUE)], lin((-1, x),), -3),
    ("not(x > 3) == true", [CMP("==", NOT(CMP(">", x, num(3))), TRUE)], x, 3),
    ("not(not(x <= 3)) == true", [CMP("==", NOT(NOT(CMP("<=", x, num(3)))), TRUE)], x, 3),
    ("not(not(not(x == 2))) == false", [CMP("==", NOT(NOT(NOT(CMP("==", x, num(2))))), FALSE)], x, 2),
    ("not(b1) == false", [CMP("==", NOT(b1), FALSE)], lin((-1, b1),), -1),
    ("not((x <= 3)) == true", [CMP("==", NOT(paren(cmp("<=", x, num(3)))), TRUE)], lin((-1, x),), -4),
    # a boolean variable equal to a boolean expression
    ("b1 == (x <= 3)", [CMP("==", b1, cmp("<=", x, num(3)))], lin((1, x), (3, b1)), 6),
    ("b1 == (constraint x <= 3)", [CMP("==", b1, CMP("<=", x, num(3)))], lin((1, x), (3, b1)), 6),
    ("(x >= 4) == b1", [CMP("==", cmp(">=", x, num(4)), b1)], lin((-1, x), (5, b1)), 1),
    ("b1 == (b2 == 1 and b3 == 0)", [CMP("==", b1, paren(AND(EQ(b2, 1), EQ(b3, 0))))],
     lin((2, b1), (-1, b2), (1, b3)), 1),
    ("y == (x <= 3)", [CMP("==", y, paren(cmp("<=", x, num(3))))], lin((1, x), (1, y)), 5),
    # AND/OR trees required true that the encoder cannot take whole (strict leaves)
    ("(x < 3 and y > 1) == true", [CMP("==", paren(AND(cmp("<", x, num(3)), cmp(">", y, num(1)))), TRUE)],
     lin((1, x), (1, y)), 7),
    ("(x < 3 or y < 2) == true", [CMP("==", paren(OR(cmp("<", x, num(3)), cmp("<", y, num(2)))), TRUE)],
     lin((1, x), (1, y)), 7),
    ("(x < 1 or y != 2) == true, y = 2",
     [CMP("==", paren(OR(cmp("<", x, num(1)), cmp("!=", y, num(2)))), TRUE), CMP("==", y, num(2))], x, 0),
    ("(x < 1 or (y != 2 and b1 == 1)) == true",
     [CMP("==", paren(OR(cmp("<", x, num(1)), paren(AND(cmp("!=", y, num(2)), EQ(b1, 1))))), TRUE),
      CMP("<=", y, num(3))], lin((1, x), (2, y), (-4, b1)), 7),
    ("(x < 1 and b1 == 1) == false", [CMP("==", paren(AND(cmp("<", x, num(1)), EQ(b1, 1))), FALSE)],
     lin((-2, x), (1, b1)), 0),
    ("(x > 3 or not(y < 2 or b1 == 1)) == 0",
     [CMP("==", paren(OR(cmp(">", x, num(3)), NOT(paren(OR(cmp("<", y, num(2)), EQ(b1, 1)))))), num(0))],
     lin((1, x), (-1, y), (2, b1)), 5),
    ("(x <= 3 or y != 2) == true, y = 2",
     [CMP("==", paren(OR(cmp("<=", x, num(3)), cmp("!=", y, num(2)))), TRUE), CMP("==", y, num(2))], x, 3),
    # forall: b[i] != b[j] is infeasible unless i != j is filtered
    ("forall b[i] != b[j]", [forall([over_range("i", 1, 2), over_range("j", 1, 2)],
                                    CMP("!=", indexed("b", "i"), indexed("b", "j")))], indexed("b", 1), None),
    ("forall i != j: b[i] != b[j]", [forall([over_range("i", 1, 2), over_range("j", 1, 2)],
                                            CMP("!=", indexed("b", "i"), indexed("b", "j")),
                                            cond=cmp("!=", name("i"), name("j")))],
     lin((2, indexed("b", 1)), (1, indexed("b", 2))), 2),
    ("forall: (v[i] <= 1 or b[i] == 1) == true",
     [forall([over_range("i", 1, 2)], CMP("==", paren(OR(cmp("<=", indexed("v", "i"), num(1)),
                                                          EQ(indexed("b", "i"), 1))), TRUE))],
     lin((1, indexed("v", 1)), (1, indexed("v", 2)), (-2, indexed("b", 1)), (-2, indexed("b", 2))), 2),
]


@pytest.mark.parametrize("label, constraints, objective, optimum", SHAPES, ids=[s[0] for s in SHAPES])
def test_shape_reaches_its_optimum(label, constraints, objective, optimum):
    ast = model(constraints, objective)
    status, value, _ = solved(ast)
    if optimum is None:
        assert status == "infeasible"
    else:
        assert status == "optimal" and value == pytest.approx(optimum, abs=1e-6)
    assert agree(model(constraints, objective)) == (None if optimum is None else pytest.approx(optimum, abs=1e-6))


# ---------------------------------------------------------------------------
# Rows of the forms where the encoding itself is the point

def rows(gen, kind="ub"):
    a, b = (gen.A_ub, gen.b_ub) if kind == "ub" else (gen.A_eq, gen.b_eq)
    return [({gen.var_names[j]: c for j, c in enumerate(r) if c != 0.0}, rhs) for r, rhs in zip(a, b)]


def built(constraints):
    gen, _ = generate({"declarations": DECLS, "objective": {"type": "minimize", "expression": num(0)},
                       "constraints": list(constraints)}, {})
    return gen


def test_not_equal_of_one_column_is_an_empty_row_that_cannot_hold():
    gen = built([CMP("!=", b1, b1)])
    assert rows(gen, "eq") == [({}, 1.0)]


def test_boolean_xor_and_literal_rows_with_their_comment_lines():
    gen = built([CMP("!=", b1, b2), CMP("!=", num(1), b3)])
    assert rows(gen, "eq") == [({"b1": 1.0, "b2": 1.0}, 1.0), ({"b3": 1.0}, 0.0)]
    lines = "\n".join(gen.scipy_code_lines)
    assert "# encoded != (boolean xor)" in lines and "# encoded != (boolean var vs literal)" in lines


def test_literal_rows_of_an_and_or_chain_of_boolean_columns():
    gen = built([CMP("==", FALSE, paren(AND(EQ(b1, 1), EQ(b2, 0))))])
    assert ({"b1": 1.0, "b2": -1.0}, 0.0) in rows(gen)
    gen = built([CMP("==", FALSE, paren(OR(EQ(b1, 1), EQ(b2, 0))))])
    assert ({"b1": 1.0, "b2": -1.0}, -1.0) in rows(gen, "eq")


def test_literals_of_integer_columns_get_no_direct_rows():
    gen = built([CMP("==", FALSE, paren(AND(EQ(x, 1), EQ(y, 1))))])
    # only encoder rows and the fixing row of the tree's column: no row on x and y alone
    assert all(set(r) - {"x", "y"} for r, _ in rows(gen) + rows(gen, "eq"))


def test_or_group_flags_get_fresh_names_and_a_direction_binary_for_not_equal():
    tree = paren(OR(cmp("<", x, num(1)), cmp("!=", y, num(2))))
    gen = built([CMP("==", tree, TRUE), CMP("==", paren(OR(cmp("<", x, num(2)), cmp(">", y, num(3)))), TRUE)])
    # the first plain comparison of each disjunction takes no column (its rows
    # hold where the other groups' columns are 0); the others' names stay apart
    names = set(gen.var_names)
    assert {n for n in names if n.startswith("or_flag")} == {"or_flag_1", "or_flag_1__1"}
    assert any(n.startswith("or_dir_") for n in names)


def test_a_negation_standing_alone_is_exact_or_refused():
    gen = built([CMP("==", NOT(CMP("<=", x, num(3))), TRUE)])
    assert rows(gen)[-1] == ({"x": -1.0}, -4.0)
    # not (w <= 3) over a continuous w is w > 3: strict on its own, its optimum may not be attained
    decls = DECLS + [{"type": "dvar", "name": "w", "var_type": "float"}]
    with pytest.raises(SemanticError, match=r"not \(w - 3.0 <= 0\)"):
        generate({"declarations": decls, "objective": {"type": "minimize", "expression": num(0)},
                  "constraints": [CMP("==", NOT(CMP("<=", name("w"), num(3))), TRUE)]}, {})


@pytest.mark.parametrize("constr, text", [
    (CMP("==", paren(OR(name("x"), EQ(b1, 1))), TRUE), "boolean leaf"),
])
def test_what_cannot_be_encoded_is_refused_by_name(constr, text):
    with pytest.raises(SemanticError, match=text):
        built([constr])


# ---------------------------------------------------------------------------
# Random boolean models against the reference

def random_tree(rnd, depth, loop):
    """and/or/not/implies/xor over boolean literals, integer comparisons and
    "!=", with literals of integer columns; `loop` uses the iterator i."""
    bi = (lambda: indexed("b", "i")) if loop else (lambda: rnd.choice([b1, b2, b3, indexed("b", rnd.randint(1, 3))]))
    vj = lambda: indexed("v", rnd.randint(1, 2))  # noqa: E731
    if depth <= 1 or rnd.random() < 0.25:
        k = rnd.randrange(6)
        if k <= 1:
            a, c = bi(), num(rnd.randint(0, 1))
            return CMP("==", *((a, c) if rnd.random() < 0.7 else (c, a)))
        if k == 2:
            return CMP("==", vj(), num(rnd.randint(0, 1)))
        side = vj() if rnd.random() < 0.6 else binop("+", vj(), vj())
        op = rnd.choice(["<=", ">=", "==", "!="])
        return cmp(op, side, num(rnd.randint(0, 4)))
    sub = lambda: random_tree(rnd, depth - 1, loop)  # noqa: E731
    kind = rnd.choice(["and", "or", "and", "or", "not", "implies", "xor", "paren"])
    if kind == "and":
        return AND(sub(), sub())
    if kind == "or":
        return OR(sub(), sub())
    if kind == "not":
        return NOT(sub())
    if kind == "implies":
        return IMPLIES(sub(), sub())
    if kind == "xor":
        def operand(n):
            return n["expression"] if n["type"] == "parenthesized_expression" else n
        return cmp("!=", operand(sub()), operand(sub()))
    return paren(sub())


LITERALS = [TRUE, FALSE, num(0), num(1)]


def random_constraint(rnd, loop):
    tree = random_tree(rnd, rnd.randint(1, 4), loop)
    if rnd.random() < 0.3:
        tree = paren(tree)
    op = rnd.choice(["==", "==", "!=", "<=", ">="])
    other = rnd.choice(LITERALS) if rnd.random() < 0.85 else rnd.choice([b2, indexed("b", 2), y])
    left, right = (tree, other) if rnd.random() < 0.6 else (other, tree)
    return CMP(op, left, right)


def random_model(seed):
    rnd = random.Random(seed)
    cons = []
    for _ in range(rnd.randint(1, 3)):
        if rnd.random() < 0.4:
            cons.append(forall([over_range("i", 1, 3)], random_constraint(rnd, True)))
        else:
            cons.append(random_constraint(rnd, False))
    terms = [(rnd.randint(-3, 3), t) for t in (b1, b2, b3, y, indexed("b", 1), indexed("b", 2), indexed("b", 3),
                                              indexed("v", 1), indexed("v", 2))]
    ast = model(cons, lin(*terms), rnd.choice(["minimize", "maximize"]))
    ast["constraints"] = [CMP("==", x, num(0))] + ast["constraints"]  # x plays no part: keep the search small
    return ast


@pytest.mark.parametrize("seed", range(120))
def test_random_boolean_models_agree_with_the_reference(seed):
    agree(random_model(seed))


def test_random_models_cover_both_outcomes():
    statuses = {solved_reference(random_model(s), {}, DOMAINS)[1].status for s in range(120)}
    assert statuses == {"optimal", "infeasible"}


def strict_model(seed):
    """Trees that also hold strict comparisons, which the encoder does not take
    whole, required true or false: split into conjuncts and flagged groups
    (a false tree negated first)."""
    rnd = random.Random(seed)

    def leaf():
        if rnd.random() < 0.4:
            return cmp(rnd.choice(["<", ">"]), indexed("v", rnd.randint(1, 2)), num(rnd.randint(0, 3)))
        return random_tree(rnd, 1, False)

    def tree(depth):
        if depth <= 1:
            return leaf()
        kind = rnd.choice(["and", "or", "or", "paren"])
        if kind == "paren":
            return paren(tree(depth - 1))
        return (AND if kind == "and" else OR)(tree(depth - 1), tree(depth - 1))

    cons = []
    for _ in range(rnd.randint(1, 2)):
        t = paren(tree(rnd.randint(2, 4)))
        lit = rnd.choice([TRUE, TRUE, num(1), FALSE])
        cons.append(CMP("==", *((t, lit) if rnd.random() < 0.7 else (lit, t))))
    terms = [(rnd.randint(-3, 3), t) for t in (b1, b2, y, indexed("b", 1), indexed("v", 1), indexed("v", 2))]
    return model([CMP("==", x, num(0))] + cons, lin(*terms), rnd.choice(["minimize", "maximize"]))


@pytest.mark.parametrize("seeds", [range(0, 40), range(40, 80)])
def test_trees_with_strict_comparisons_agree_with_the_reference(seeds):
    for seed in seeds:
        agree(strict_model(seed))


def not_equal_model(seed):
    """Plain "!=" constraints: boolean and integer variables, literals,
    sums, one column against itself, inside forall with and without i != j."""
    rnd = random.Random(seed)
    sides = [lambda i: indexed("b", i), lambda i: indexed("v", rnd.randint(1, 2)),
             lambda i: binop("+", indexed("v", 1), indexed("b", i)), lambda i: num(rnd.randint(0, 3))]
    cons = []
    for _ in range(rnd.randint(1, 3)):
        if rnd.random() < 0.5:
            left, right = rnd.choice(sides[:3]), rnd.choice(sides)
            body = CMP("!=", left("i"), right("j") if rnd.random() < 0.7 else right("i"))
            cond = cmp("!=", name("i"), name("j")) if rnd.random() < 0.6 else None
            cons.append(forall([over_range("i", 1, 3), over_range("j", 1, 3)], body, cond))
        else:
            i, j = rnd.randint(1, 3), rnd.randint(1, 3)
            cons.append(CMP("!=", rnd.choice(sides[:3])(i), rnd.choice(sides)(j)))
    terms = [(rnd.randint(-3, 3), t) for t in (indexed("b", 1), indexed("b", 2), indexed("b", 3),
                                              indexed("v", 1), indexed("v", 2))]
    ast = model(cons, lin(*terms), rnd.choice(["minimize", "maximize"]))
    ast["constraints"] = [CMP("==", x, num(0)), CMP("==", y, num(0))] + ast["constraints"]
    return ast


def test_not_equal_models_agree_with_the_reference():
    statuses = set()
    for seed in range(60):
        statuses.add("infeasible" if agree(not_equal_model(seed)) is None else "optimal")
    assert statuses == {"optimal", "infeasible"}


@pytest.mark.parametrize("constr, top_level", [
    # and/or/not trees of atomic `v == 0/1` comparisons are taken by the first boolean step
    (CMP("==", AND(EQ(x, 1), EQ(y, 0)), num(1)), True),
    (CMP("<=", OR(EQ(x, 1), NOT(CMP("==", num(0), y))), num(1)), True),
    # parentheses end a tree: the constraint goes on to the later forms
    (CMP("==", AND(EQ(x, 1), paren(EQ(y, 0))), num(1)), False),
    (CMP("==", paren(AND(EQ(x, 1), EQ(y, 0))), num(1)), False),
])
def test_which_trees_the_first_boolean_step_takes(caplog, constr, top_level):
    import logging
    with caplog.at_level(logging.DEBUG, logger="quillon.tamsworth"):
        built([constr])
    lines = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("[DEBUG] Created auxiliary") and "for boolean expr" in m for m in lines) == top_level
    # the trace line of the constraint case comes only when the first step did not end the call
    assert any(m.startswith("[SciPyCSCCodeGenerator] handle_constraint: ") for m in lines) == (not top_level)


@pytest.mark.parametrize("cost_y, want", [(3, 2.0), (1, 4.0)])
def test_a_truth_with_a_strict_comparison_compared_with_a_value_against_enumeration(cost_y, want):
    # (x > 1 || b1 == 1) <= y: the truth, 0 or 1, at most y
    import itertools

    from support.front import solve_text

    best = max(x + 2 * b - cost_y * yv for x, b, yv in itertools.product(range(4), (0, 1), (0, 1))
               if int(x > 1 or b == 1) <= yv)
    assert best == want
    res = solve_text("dvar int x in 0..3; dvar boolean b1; dvar int y in 0..1;\n"
                     f"maximize x + 2*b1 - {cost_y}*y;\nsubject to {{ (x > 1 || b1 == 1) <= y; }}\n")
    assert res["status"] == "OPTIMAL" and res["objective_value"] == pytest.approx(best)


def test_flag_names_of_many_bindings_stay_short():
    """One disjunction over 400 bindings: 400 distinct flag names, none longer
    than its base and a number (a name grown by a character per binding made
    the names, the scripts and the answers quadratic in the bindings)."""
    import warnings

    from quillon import _frontend

    model = ("range I = 1..400;\ndvar int x[I] in 0..5;\nminimize sum(i in I) x[i];\n"
             "subject to {\n  forall(i in I) x[i] <= 1 || x[i] >= 3;\n}\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gen = _frontend.generate(model, "", "m.mod", "m.dat", script=False)[0]
    flags = [n for n in gen.var_names if n.startswith("or_flag")]
    assert len(flags) == len(set(flags)) == 400
    assert max(len(n) for n in flags) <= len("or_flag_1__399"), max(flags, key=len)
