"""The paths that used to grow faster than the model: each case at two sizes
ten times apart, with the ratio of times (linear is about 10).

  sum_chain    sum(...) + sum(...) + ... (10 terms each) in the objective
  term_chain   k*x[k] + ... as one left-deep chain in the objective
  scalar_params  n scalar parameters p_k with p_k*x[k]
  unused_params  1,000 columns and n parameters nobody uses
  many_sets    the emitted script of a model with n sets: time to compile it

    PYTHONPATH=. .venv/bin/python bench/bench_superlinear.py [--scale 1]
"""
import argparse
import sys
import time

from quillon.dunmarsh import SciPyCodeGenerator

N = lambda v: {"type": "number", "value": v}
IX = lambda b, *d: {"type": "indexed_name", "name": b, "dimensions": [
    {"type": "number_literal_index", "value": x} if isinstance(x, int) else
    {"type": "name_reference_index", "name": x} for x in d]}
BIN = lambda op, l, r: {"type": "binop", "op": op, "left": l, "right": r}
RNG = lambda a, b: {"type": "range_index", "start": N(a), "end": N(b)}


def xvar(n):
    return {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [RNG(1, n)]}


def model(decls, expr):
    return {"declarations": decls, "objective": {"type": "minimize", "expression": expr}, "constraints": []}


def chain(terms):
    expr = terms[0]
    for t in terms[1:]:
        expr = BIN("+", expr, t)
    return expr


def sum_chain(n):
    sums = [{"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": N(k + 1),
                                                                        "end": N(k + 10)}}],
             "expression": IX("x", "i")} for k in range(0, n, 10)]
    return model([xvar(n)], chain(sums)), {}


def term_chain(n):
    return model([xvar(n)], chain([BIN("*", N(k), IX("x", k)) for k in range(1, n + 1)])), {}


def scalar_params(n):
    decls = [{"type": "parameter_inline", "name": f"p{k}", "value": float(k)} for k in range(1, n + 1)] + [xvar(n)]
    terms = [BIN("*", {"type": "name", "value": f"p{k}"}, IX("x", k)) for k in range(1, n + 1)]
    return model(decls, chain(terms)), {}


def unused_params(n):
    decls = [{"type": "parameter_inline", "name": f"u{k}", "value": 1.0} for k in range(n)] + [xvar(1000)]
    body = {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": N(1),
                                                                       "end": N(1000)}}], "expression": IX("x", "i")}
    return model(decls, body), {}


def many_sets(n):
    decls = [{"type": "typed_set_external", "name": f"S{k}"} for k in range(n)] + [xvar(1)]
    return model(decls, IX("x", 1)), {f"S{k}": [f"a{k}", f"b{k}"] for k in range(n)}


CASES = [("sum_chain", sum_chain, 10**4), ("term_chain", term_chain, 10**4), ("scalar_params", scalar_params, 10**3),
         ("unused_params", unused_params, 10**4), ("many_sets", many_sets, 10**3)]


def run(name, make, n):
    ast, data = make(n)
    t0 = time.perf_counter()
    script = SciPyCodeGenerator(ast, data).generate_code()
    gen_t = time.perf_counter() - t0
    t0 = time.perf_counter()
    compile(script, "<emitted>", "exec")
    return gen_t, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=int, default=1, help="multiplies the smaller size")
    ap.add_argument("--cases", default=",".join(c[0] for c in CASES))
    args = ap.parse_args()
    print(f"{'case':14} {'n':>8} {'gen s':>9} {'compile s':>10} | {'10n':>8} {'gen s':>9} {'compile s':>10} |"
          f" {'x gen':>6} {'x compile':>9}")
    for name, make, n in CASES:
        if name not in args.cases.split(","):
            continue
        n *= args.scale
        g1, c1 = run(name, make, n)
        g2, c2 = run(name, make, 10 * n)
        print(f"{name:14} {n:8d} {g1:9.3f} {c1:10.3f} | {10 * n:8d} {g2:9.3f} {c2:10.3f} | {g2 / g1:6.1f}"
              f" {c2 / c1:9.1f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
