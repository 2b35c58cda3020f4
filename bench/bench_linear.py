"""Benchmark of the constraint-side linear forms.

Run:  PYTHONPATH=. .venv/bin/python bench/bench_linear.py [--big]

Two measurements, each reported as a ratio against a baseline measured in the
same run (a linear cost gives a ratio close to the size ratio):
  * a sum over N terms (`_accumulate_sum_to_dict` of one sum node), N = 10^5
    against N = 10^6 with --big (else 10^4 against 10^5);
  * a left-deep chain x0 + x1 + ... of N names, N = 1000 against N = 10000.
The evaluator and the iteration are small stand-ins, so the time measured is
the linear-form code itself.
"""
import gc
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.setrecursionlimit(10000)

from fake_phases import make_generator  # noqa: E402
from model_builders import binop, name  # noqa: E402


def sum_generator(n):
    cols = [f"x_{i}" for i in range(n)]
    gen = make_generator(columns=cols)
    combos = [({"i": i}, (i,)) for i in range(n)]
    answers = [({c: 1.0}, 1.0) for c in cols]
    it = iter(())

    def iterate(iterators, env):
        nonlocal it
        it = iter(answers)
        return combos

    gen._iterate_iterators_dynamic = iterate
    gen._eval_expr = lambda expr, env=None: next(it)
    node = {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier"}}],
            "expression": {"type": "indexed_name", "name": "x", "dimensions": []}}
    return gen, node


def chain_generator(n):
    cols = [f"v{i}" for i in range(n)]
    gen = make_generator(columns=cols)
    gen._lookup_var_or_param = lambda nm, indices=None, env=None, d=False: (True, nm, False)
    expr = name(cols[0])
    for c in cols[1:]:
        expr = binop("+", expr, name(c))
    return gen, expr


def timed(make, n, repeat=3):
    gen, expr = make(n)
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        gc.disable()  # the collector's passes over the stand-in data are not ours to measure
        try:
            t0 = time.perf_counter()
            coefs, const = gen._accumulate_sum_to_dict(expr, {})
            best = min(best, time.perf_counter() - t0)
        finally:
            gc.enable()
    assert len(coefs) == n
    return best


def report(label, make, small, big):
    t_small, t_big = timed(make, small), timed(make, big)
    print(f"{label}: n={small}: {t_small:.4f}s  n={big}: {t_big:.4f}s  "
          f"ratio {t_big / t_small:.1f} for a size ratio of {big / small:.0f}")


if __name__ == "__main__":
    big = "--big" in sys.argv
    report("sum over n terms", sum_generator, 10**5 if big else 10**4, 10**6 if big else 10**5)
    report("left-deep chain of n names", chain_generator, 1000, 10000)
