"""Objective vector: c, the constant offset, the maximisation sign and the
objective lines."""
import pytest

from support.fake_phases import make_generator
from support.model_builders import binop, indexed as idx, name, num, over_range as rng, over_set as over, paren, sum_
from quillon.pellbrook import SemanticError

X3 = ["x_1", "x_2", "x_3"]


def objective(gen, sense, expr):
    gen.ast["objective"] = {"type": sense, "expression": expr}
    gen._build_objective()
    return gen.scipy_code_lines


def test_sum_lines_minimize_and_maximize():
    gen = make_generator(columns=X3)
    assert objective(gen, "minimize", sum_([rng("i", 1, 3)], idx("x", "i"))) == [
        "# Objective vector c",
        "# Symbolic objective: sum(x[i] for i in range(1, 3 + 1))",
        "c = [1.0, 1.0, 1.0]",
        "objective_offset = 0.0",
    ]
    gen = make_generator(columns=X3 + ["y"])
    lines = objective(gen, "maximize", sum_([rng("i", 1, 3)], idx("x", "i")))
    assert lines[2] == "c = [-1.0, -1.0, -1.0, -0.0]"
    assert gen.c == [-1.0, -1.0, -1.0, -0.0] and gen.obj_const_offset == 0.0


@pytest.mark.parametrize("sense, c_line", [("minimize", "c = [0.0]"), ("maximize", "c = [-0.0]")])
def test_constant_objective_keeps_offset_sign(sense, c_line):
    gen = make_generator(columns=["y"])
    lines = objective(gen, sense, num(5))
    assert lines == ["# Objective vector c", c_line, "objective_offset = 5.0"]


def test_headers_for_named_sets_and_two_iterators():
    gen = make_generator(data={"I": ["a", "b"], "J": [1, 2]},
                         columns=["x_a_1", "x_a_2", "x_b_1", "x_b_2"])
    lines = objective(gen, "minimize", sum_([over("i", "I"), over("j", "J")], idx("x", "i", "j")))
    assert lines[1] == "# Symbolic objective: sum(x[i, j] for i in I, j in J)"
    assert gen.c == [1.0] * 4


@pytest.mark.parametrize("expr, c, offset, comments", [
    # sum - sum: right sum subtracted, both comments, left first
    (binop("-", sum_([rng("i", 1, 2)], idx("x", "i")), sum_([rng("k", 2, 3)], idx("x", "k"))),
     [1.0, 0.0, -1.0, 0.0], 0.0, 2),
    (binop("+", num(10), sum_([rng("i", 1, 3)], idx("x", "i"))), [1.0, 1.0, 1.0, 0.0], 10.0, 1),
    (binop("-", num(10), sum_([rng("i", 1, 3)], idx("x", "i"))), [-1.0, -1.0, -1.0, 0.0], 10.0, 1),
    (binop("-", sum_([rng("i", 1, 3)], idx("x", "i")), binop("*", num(2), name("y"))),
     [1.0, 1.0, 1.0, -2.0], 0.0, 1),
    # body with a constant: offset grows per term
    (sum_([rng("i", 1, 3)], binop("+", idx("x", "i"), num(1))), [1.0, 1.0, 1.0, 0.0], 3.0, 1),
    # the same scalar in every term adds up
    (sum_([rng("i", 1, 3)], name("y")), [0.0, 0.0, 0.0, 3.0], 0.0, 1),
    # an empty range still writes its comment
    (sum_([rng("i", 3, 1)], idx("x", "i")), [0.0, 0.0, 0.0, 0.0], 0.0, 1),
    # no sum operand: the evaluator takes the whole node
    (binop("+", name("y"), num(4)), [0.0, 0.0, 0.0, 1.0], 4.0, 0),
    # a parenthesised sum times 2 goes to the evaluator: no comment line
    (binop("*", paren(sum_([rng("i", 1, 3)], idx("x", "i"))), num(2)), [2.0, 2.0, 2.0, 0.0], 0.0, 0),
])
def test_binop_and_sum_table(expr, c, offset, comments):
    gen = make_generator(columns=X3 + ["y"])
    lines = objective(gen, "minimize", expr)
    assert gen.c == c and gen.obj_const_offset == offset
    assert sum(l.startswith("# Symbolic objective: ") for l in lines) == comments


@pytest.mark.parametrize("expr", [
    binop("*", num(2), sum_([rng("i", 1, 3)], idx("x", "i"))),
    binop("*", sum_([rng("i", 1, 3)], idx("x", "i")), num(2)),
    binop("*", sum_([rng("i", 1, 3)], idx("x", "i")), sum_([rng("i", 1, 3)], idx("x", "i"))),
])
def test_other_operator_with_a_sum_raises(expr):
    gen = make_generator(columns=X3)
    with pytest.raises(SemanticError, match=r"Unsupported operator in objective binop: \*"):
        objective(gen, "minimize", expr)


def test_index_constraint_filters_terms_and_must_be_ground():
    gen = make_generator(columns=X3)
    odd = binop("!=", idx("x", "i"), num(0))  # refers to a decision variable
    keep = binop("!=", name("i"), num(2))
    objective(gen, "minimize", sum_([rng("i", 1, 3)], idx("x", "i"), cond=keep))
    assert gen.c == [1.0, 0.0, 1.0]
    # a condition on decision variables cannot filter terms: refused, not ignored
    gen = make_generator(columns=X3)
    with pytest.raises(SemanticError):
        objective(gen, "minimize", sum_([rng("i", 1, 3)], idx("x", "i"), cond=odd))
    # a condition whose evaluation fails is an error, not "keep every term"
    gen = make_generator(columns=X3)
    with pytest.raises(SemanticError, match="'nowhere'"):
        objective(gen, "minimize", sum_([rng("i", 1, 3)], idx("x", "i"), cond=binop(">", name("nowhere"), num(0))))


def test_tuple_index_spelling_and_unknown_columns():
    col = "x[(1, 2, 10.0)]"
    gen = make_generator(columns=[col])
    gen._eval_expr = lambda expr, env=None: ({"x[(1,2,10.0)]": 2.0}, 0.0)
    objective(gen, "minimize", sum_([rng("i", 1, 1)], idx("x", "i")))
    assert gen.c == [2.0]
    # a coefficient that names no column is an error naming it
    gen = make_generator(columns=[col])
    gen._eval_expr = lambda expr, env=None: ({"ghost": 1.0}, 0.0)
    with pytest.raises(SemanticError, match="'ghost'"):
        objective(gen, "minimize", sum_([rng("i", 1, 1)], idx("x", "i")))
    with pytest.raises(SemanticError, match="'ghost'"):
        objective(gen, "minimize", name("z"))


def test_names_in_the_objective():
    decls = [{"type": "parameter_external_indexed", "name": "cost"},
             {"type": "parameter_external", "name": "p"}]
    ast = {"declarations": decls, "constraints": []}
    # sparse data: a missing element reads as 0.0
    gen = make_generator(ast=ast, data={"cost": {1: 4.0, 3: 2.0}}, columns=X3)
    body = binop("*", idx("cost", "i"), idx("x", "i"))
    objective(gen, "minimize", sum_([rng("i", 1, 3)], body))
    assert gen.c == [4.0, 0.0, 2.0]
    assert "_resolve_param_value" in gen.__dict__  # the fake is back in place
    assert gen._resolve_param_value == gen.fakes.resolve_param_value
    # a declared parameter without data, and a name nothing defines
    gen = make_generator(ast=ast, data={}, columns=X3)
    with pytest.raises(SemanticError, match="Constraint references parameter with no data provided"):
        objective(gen, "minimize", binop("*", name("p"), idx("x", 1)))
    gen = make_generator(ast=ast, data={}, columns=X3)
    with pytest.raises(SemanticError, match="'q'"):
        objective(gen, "minimize", binop("+", name("q"), idx("x", 1)))


def test_non_numeric_constant_is_refused():
    gen = make_generator(columns=["y"])
    gen._eval_expr = lambda expr, env=None: ({}, "text")
    with pytest.raises(SemanticError, match="not a number: text"):
        objective(gen, "minimize", name("s"))


def test_no_columns_and_missing_keys():
    gen = make_generator(columns=[])
    assert objective(gen, "minimize", num(0))[1] == "c = []"
    gen = make_generator(columns=[])
    gen.ast = {"constraints": []}
    with pytest.raises(KeyError, match="objective"):
        gen._build_objective()
    assert gen.scipy_code_lines == ["# Objective vector c"]


def test_comment_line_is_one_line():
    gen = make_generator(columns=X3)
    body = idx("x", "i")
    body["dimensions"][0]["name"] = "i"
    it = rng("i", 1, 3)
    it["range"]["end"] = {"type": "name", "value": "3\nimport os"}
    gen._iterate_iterators_dynamic = lambda iters, env: [({"i": 1}, (1,))]
    lines = objective(gen, "minimize", sum_([it], body))
    assert lines[1] == "# Symbolic objective: sum(x[i] for i in range(1, 3\\nimport os + 1))"


def test_update_vector_from_coef_dict():
    gen = make_generator(columns=["a", "b"])
    v = [1.0, 1.0]
    gen._update_vector_from_coef_dict({"a": 2.0}, v, "+")
    gen._update_vector_from_coef_dict({"b": 0.5}, v, op="-")
    assert v == [3.0, 0.5]
    gen._update_vector_from_coef_dict({"a": 7.0}, v)
    assert v == [7.0, 0.5]
    with pytest.raises(SemanticError, match="'zz'"):
        gen._update_vector_from_coef_dict({"b": 1.0, "zz": 1.0}, v, "-")
    assert v == [7.0, 0.5]  # nothing changed

    class D(dict):
        pass

    with pytest.raises(TypeError, match="coef_dict"):
        gen._update_vector_from_coef_dict(D(a=1.0), v)
    with pytest.raises(TypeError, match="vector"):
        gen._update_vector_from_coef_dict({}, (1.0,))
    with pytest.raises(TypeError, match="op"):
        gen._update_vector_from_coef_dict({}, v, 3)


def test_make_constraint_row():
    gen = make_generator(columns=["a", "b", "c"])
    assert gen._make_constraint_row({}) == [0.0, 0.0, 0.0]
    assert gen._make_constraint_row({"c": 2.0, "a": 1.0}) == [1.0, 0.0, 2.0]

    class Pairs:  # anything with items(); repeated names add up
        def items(self):
            return [("c", 2.0), ("a", 1.0), ("c", 1.0)]

    assert gen._make_constraint_row(Pairs()) == [1.0, 0.0, 3.0]
    with pytest.raises(SemanticError, match="'d'"):
        gen._make_constraint_row({"d": 1.0})
