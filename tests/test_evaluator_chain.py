"""Names and indexed names through the generator's own lookup chain."""
import pytest

from quillon.pellbrook import SemanticError

from support.model_builders import binop, indexed as idx, iterator as it, name, nli, nri, num, range_spec as rng, sum_
from support.evaluator_helpers import MISSING, evaluator_gen, s

DECLS = [
    {"type": "dvar", "name": "x"},
    {"type": "dvar_indexed", "name": "y", "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]},
    {"type": "set_declaration", "name": "S", "value": ["a", "b", "c"]},
    {"type": "parameter_external_indexed", "name": "cost", "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
    {"type": "parameter_external_indexed", "name": "w", "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]},
    {"type": "parameter_external", "name": "p"},
]
DATA = {"S": ["a", "b", "c"], "cost": [10, 20, 30], "p": 5, "w": {1: 1.5, 3: 3.5}}


def chain_gen():
    return evaluator_gen(columns=["x", "y_1", "y_2", "y_3"], data=DATA, decls=DECLS, real_lookup=True)


@pytest.mark.parametrize("node, env, expected", [
    (name("x"), {}, ({"x": 1.0}, 0.0)),
    (name("p"), {}, ({}, 5.0)),
    (name("i"), {"i": 4}, ({}, 4.0)),
    (idx("y", nli(2)), {}, ({"y_2": 1.0}, 0.0)),
    (idx("y", nri("i")), {"i": 3}, ({"y_3": 1.0}, 0.0)),
    (idx("cost", s("b")), {}, ({}, 20.0)),
    (idx("w", nli(3)), {}, ({}, 3.5)),
    (sum_([it("i", rng(1, 3))], binop("*", idx("w", nri("i")), idx("y", nri("i")))), {},
     ({"y_1": 1.5, "y_3": 3.5}, 0.0)),
])
def test_names_through_the_lookup_chain(node, env, expected):
    assert chain_gen()._eval_expr(node, env) == expected


def test_misses_through_the_lookup_chain():
    gen = chain_gen()
    with pytest.raises(SemanticError) as ei:
        gen._eval_expr(name("nowhere"))
    assert ei.value.message == MISSING.format("nowhere", None)
    with pytest.raises(SemanticError):
        gen._eval_expr(sum_([it("i", rng(1, 3))], idx("y", binop("+", nri("i"), nli(1)))))
