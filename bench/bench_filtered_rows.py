"""Generation speed of filtered sums and of implication rows, side by side with PuLP building the
same model and writing it as an LP file, in the same process.

Shapes (N cells or implications):
  cover  range E = 1..N/q, S = 1..q (q = 100, 10 below 10^3); int a[E][S] (one in five cells is 1);
         minimize sum(s in S) cost[s] * x[s];
         forall(e in E) sum(s in S: a[e][s] == 1) x[s] >= 1
  impl   range I = 1..N; dvar boolean b[I]; dvar float x[I] in [0, 10];
         maximize sum(i in I) x[i];  forall(i in I) b[i] == 1 => x[i] <= c[i]
         (PuLP writes the big-M row by hand: x[i] + (10 - c[i]) b[i] <= 10)

For each shape and size: microseconds of CPU time per cell or implication (the fastest of --repeat
runs) for generate_code (the whole generator: data, variables, objective, constraints and the
script's text) and for PuLP's model build plus writeLP, and their ratio.

    PYTHONPATH=. .venv/bin/python bench/bench_filtered_rows.py [--sizes 4,5] [--shapes cover,impl]
"""
import argparse
import gc
import os
import sys
import tempfile
import time

from quillon.dunmarsh import SciPyCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def rng(lo, hi):
    return {"type": "range_index", "start": num(lo), "end": num(hi)}


def over(it, lo, hi):
    return {"iterator": it, "range": {"type": "range_specifier", "start": num(lo), "end": num(hi)}}


def ref(base, *its):
    return {"type": "indexed_name", "name": base,
            "dimensions": [{"type": "name_reference_index", "name": i} for i in its]}


def binop(op, a, b):
    return {"type": "binop", "op": op, "left": a, "right": b}


def cmp(op, a, b):
    return {"type": "constraint", "op": op, "left": a, "right": b}


def _sizes(n):
    q = 100 if n >= 1000 else 10
    return n // q, q


def cover(n):
    m, q = _sizes(n)
    decls = [{"type": "parameter_external_indexed", "name": "a", "dimensions": [rng(1, m), rng(1, q)]},
             {"type": "parameter_external_indexed", "name": "cost", "dimensions": [rng(1, q)]},
             {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [rng(1, q)]}]
    obj = {"type": "sum", "iterators": [over("s", 1, q)], "expression": binop("*", ref("cost", "s"), ref("x", "s"))}
    row = cmp(">=", {"type": "sum", "iterators": [over("s", 1, q)], "expression": ref("x", "s"),
                     "index_constraint": binop("==", ref("a", "e", "s"), num(1))}, num(1))
    cons = [{"type": "forall_constraint", "iterators": [over("e", 1, m)], "constraint": row}]
    data = {"a": [[1 if (7 * e + 13 * s) % 10 < 2 else 0 for s in range(q)] for e in range(m)],
            "cost": [float(s % 7 + 1) for s in range(q)]}
    return {"declarations": decls, "objective": {"type": "minimize", "expression": obj}, "constraints": cons}, data


def pulp_cover(pulp, data, n, path):
    m, q = _sizes(n)
    a, cost = data["a"], data["cost"]
    prob = pulp.LpProblem("cover", pulp.LpMinimize)
    x = [pulp.LpVariable(f"x_{s + 1}", lowBound=0) for s in range(q)]
    prob += pulp.lpSum(cost[s] * x[s] for s in range(q))
    for e in range(m):
        row = a[e]
        prob += pulp.lpSum(x[s] for s in range(q) if row[s] == 1) >= 1
    prob.writeLP(path)


def impl(n):
    decls = [{"type": "parameter_external_indexed", "name": "c", "dimensions": [rng(1, n)]},
             {"type": "dvar_indexed", "name": "b", "var_type": "boolean", "dimensions": [rng(1, n)]},
             {"type": "dvar_indexed", "name": "x", "var_type": "float", "dimensions": [rng(1, n)]}]
    its = [over("i", 1, n)]
    bounds = {"type": "forall_constraint", "iterators": its,
              "constraints": [cmp(">=", ref("x", "i"), num(0)), cmp("<=", ref("x", "i"), num(10))]}
    imp = {"type": "forall_constraint", "iterators": its,
           "constraint": {"type": "implication_constraint", "antecedent": cmp("==", ref("b", "i"), num(1)),
                          "consequent": cmp("<=", ref("x", "i"), ref("c", "i"))}}
    obj = {"type": "sum", "iterators": its, "expression": ref("x", "i")}
    data = {"c": [float((7 * i) % 10) / 2 + 1 for i in range(n)]}
    return {"declarations": decls, "objective": {"type": "maximize", "expression": obj},
            "constraints": [bounds, imp]}, data


def pulp_impl(pulp, data, n, path):
    c = data["c"]
    prob = pulp.LpProblem("impl", pulp.LpMaximize)
    b = [pulp.LpVariable(f"b_{i + 1}", cat="Binary") for i in range(n)]
    x = [pulp.LpVariable(f"x_{i + 1}", lowBound=0, upBound=10) for i in range(n)]
    prob += pulp.lpSum(x)
    for i in range(n):
        prob += x[i] + (10 - c[i]) * b[i] <= 10
    prob.writeLP(path)


SHAPES = {"cover": (cover, pulp_cover), "impl": (impl, pulp_impl)}


def measure(fn):
    gc.collect()
    t0 = time.process_time()  # CPU time of this process: steadier than wall time on a shared machine
    fn()
    return time.process_time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="4,5", help="exponents of ten")
    ap.add_argument("--shapes", default="cover,impl")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-pulp", action="store_true")
    args = ap.parse_args()
    pulp = None
    if not args.no_pulp:
        import pulp

    print(f"{'shape':6} {'N':>8} | {'quillon us/cell':>15} | {'pulp us/cell':>12} | {'pulp/quillon':>12}")
    for s in args.shapes.split(","):
        make, peer = SHAPES[s]
        for e in (int(x) for x in args.sizes.split(",")):
            n = 10 ** e
            ast, data = make(n)
            dq = min(measure(lambda: SciPyCodeGenerator(ast, data).generate_code()) for _ in range(args.repeat))
            dp = None
            if pulp is not None:
                with tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "m.lp")
                    dp = min(measure(lambda: peer(pulp, data, n, path)) for _ in range(args.repeat))
            pu = f"{dp / n * 1e6:12.2f}" if dp else f"{'-':>12}"
            ratio = f"{dp / dq:12.2f}" if dp else f"{'-':>12}"
            print(f"{s:6} {n:8d} | {dq / n * 1e6:15.2f} | {pu} | {ratio}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
