"""Random objective-only models whose optimum is known in closed form: every
column is boolean and appears in one term, so the optimum is the offset plus,
per column, the better of 0 and its coefficient. The generated script must
report exactly that optimum (the generator's first law on the objective path:
sums over sets, ranges starting anywhere, dependent ranges, filters, sparse and
list data, scalar and inline parameters, offsets, both senses)."""
import random

import pytest

from conftest import solve
from model_builders import binop, indexed, iterator, name, num, over_range, over_set, range_index, set_dim, sum_


def build(seed):
    rnd = random.Random(seed)
    sense = rnd.choice(["maximize", "minimize"])
    elems = rnd.sample(["ab", "cd", "ef", "gh", "ij", "kl"], rnd.randint(1, 5))
    lo = rnd.randint(-2, 2)
    hi = lo + rnd.randint(0, 4)
    k = rnd.randint(1, 4)
    w = {e: rnd.randint(-9, 9) for e in elems if rnd.random() < 0.8}      # sparse: missing reads 0
    v = [rnd.randint(-9, 9) for _ in range(lo, hi + 1)]                    # list data over lo..hi
    u = {(i, j): rnd.randint(-9, 9) for i in range(1, k + 1) for j in range(i, k + 1)}
    scale = rnd.choice([1, 2, -1, 0.5])
    offset = rnd.randint(-20, 20)
    skip = rnd.randint(lo, hi)

    decls = [
        {"type": "set_declaration", "name": "S", "value": []},
        {"type": "parameter_external_indexed", "name": "w", "dimensions": [set_dim("S")]},
        {"type": "parameter_external_indexed", "name": "v", "dimensions": [range_index(lo, hi)]},
        {"type": "parameter_external", "name": "k"},
        {"type": "parameter_inline", "name": "scale", "value": scale},
        {"type": "parameter_external_indexed", "name": "u",
         "dimensions": [range_index(1, k), range_index(1, k)]},
        {"type": "dvar_indexed", "name": "x", "var_type": "boolean", "dimensions": [set_dim("S")]},
        {"type": "dvar_indexed", "name": "y", "var_type": "boolean", "dimensions": [range_index(lo, hi)]},
        {"type": "dvar_indexed", "name": "z", "var_type": "boolean",
         "dimensions": [range_index(1, k), range_index(1, k)]},
    ]
    term_x = sum_([over_set("s", "S")], binop("*", indexed("w", "s"), indexed("x", "s")))
    term_y = sum_([over_range("i", lo, hi)], binop("*", binop("*", name("scale"), indexed("v", "i")), indexed("y", "i")),
                  cond=binop("!=", name("i"), num(skip), sem_type="boolean"))
    term_z = sum_([over_range("i", 1, name("k")), iterator("j", {"type": "range_specifier", "start": name("i"),
                                                                 "end": name("k")})],
                  binop("*", indexed("u", "i", "j"), indexed("z", "i", "j")))
    expr = binop("-", binop("+", binop("+", term_x, term_y), term_z), num(-offset))
    ast = {"declarations": decls, "objective": {"type": sense, "expression": expr}, "constraints": []}
    data = {"S": list(elems), "w": dict(w), "v": list(v), "k": k,
            "u": [[u.get((i, j), 0) for j in range(1, k + 1)] for i in range(1, k + 1)]}

    coefs = [w.get(e, 0) for e in elems]
    coefs += [scale * v[i - lo] for i in range(lo, hi + 1) if i != skip]
    coefs += list(u.values())
    better = max if sense == "maximize" else min
    expected = offset + sum(better(0, c) for c in coefs)
    return ast, data, expected


@pytest.mark.parametrize("seed", range(24))
def test_random_objective_optimum(seed):
    ast, data, expected = build(seed)
    result = solve(ast, data)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected, abs=1e-9)
