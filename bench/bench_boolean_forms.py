"""Benchmark of the constraint handler's boolean forms on models of growing size.

Run:  PYTHONPATH=. .venv/bin/python bench/bench_boolean_forms.py [--big]

One model per size N: integer x[1..N] in 0..9 and boolean b[1..N], with five
forall blocks over i in 1..N: the two bounds of x[i], b[i] == (x[i] <= 3)
(a boolean variable equal to a comparison), x[i] != 5 (the two-way flag), and
((x[i] < 2) or (x[i] > 7)) == true (an OR tree the encoder cannot take whole,
split into flagged groups). Reported per N: the generation time (all phases,
script text included), columns, script characters and the longest column name
(the group flags of the k-th OR tree carry k underscores, as the names of the
groups are given), and the time ratio between sizes (2 for linear cost at
doubling N).
"""
import os
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests"))

from model_builders import binop, indexed, num, over_range, paren, range_index  # noqa: E402
from quillon.dunmarsh import SciPyCodeGenerator  # noqa: E402

BOOL = dict(sem_type="boolean")


def model(n):
    def cmp(op, left, right):
        return {"type": "constraint", "op": op, "left": left, "right": right}

    def forall(body):
        return {"type": "forall_constraint", "iterators": [over_range("i", 1, n)], "constraint": body}

    x, b = indexed("x", "i"), indexed("b", "i")
    tree = paren({"type": "or", "left": binop("<", x, num(2), **BOOL), "right": binop(">", x, num(7), **BOOL),
                  **BOOL})
    return {
        "declarations": [
            {"type": "dvar_indexed", "name": "b", "var_type": "boolean", "dimensions": [range_index(1, n)]},
            {"type": "dvar_indexed", "name": "x", "var_type": "int", "dimensions": [range_index(1, n)]},
        ],
        "objective": {"type": "minimize", "expression": num(0)},
        "constraints": [forall(cmp(">=", x, num(0))), forall(cmp("<=", x, num(9))),
                        forall(cmp("==", b, binop("<=", x, num(3), **BOOL))), forall(cmp("!=", x, num(5))),
                        forall(cmp("==", tree, {"type": "boolean_literal", "value": True}))],
    }


def main():
    sizes = [500, 1000, 2000] + ([4000, 8000] if "--big" in sys.argv else [])
    last = None
    warnings.simplefilter("ignore")
    for n in sizes:
        ast = model(n)
        t = time.perf_counter()
        gen = SciPyCodeGenerator(ast, {})
        script = gen.generate_code()
        dt = time.perf_counter() - t
        ratio = "" if last is None else "  x%.2f" % (dt / last)
        print("N=%6d  %.2f s%s  columns %d  script %d chars  longest name %d"
              % (n, dt, ratio, len(gen.var_names), len(script), max(len(v) for v in gen.var_names)))
        last = dt


if __name__ == "__main__":
    main()
