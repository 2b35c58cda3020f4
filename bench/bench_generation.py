"""Generation speed and memory on three objective-only shapes, side by side with
PuLP building the same model and writing it as an LP file, in the same process.

Shapes (N columns each):
  a  dvar float+ x[1..N]; maximize sum(i in 1..N) cost[i] * x[i]     (cost a list)
  b  dvar float+ y[P][Q] over two string sets; minimize sum(p in P, q in Q) w[p][q] * y[p][q]
     (w given as rows: a list of lists)
  c  a set of N tuples <o, d, cost>; minimize sum(a in Arcs) a.cost * use[a]

For each shape and size: microseconds of CPU time per column (the fastest of --repeat runs), peak
memory per column beyond the input (resident set high-water mark, reset before each run through
/proc/self/clear_refs), the ratio to PuLP and the ratio of each size's time to the previous
size's time (linear is about 10).

"kept B/col" is what the generator must still hold when generate_code returns, per column: the
objects reachable from its attributes (var_names, var_indices, bounds, c, integrality,
scipy_code_lines, ...) and the returned script, each object once, the input's own objects not
counted (sizes by sys.getsizeof). The peak cannot be below it.

The peers come from the package index (the project's `bench` extra): PuLP, and linopy building the
same model and writing it as an LP file. The versions measured are printed first.

    PYTHONPATH=. .venv/bin/python bench/bench_generation.py [--sizes 4,5,6] [--shapes abc] [--no-pulp] [--no-linopy]
"""
import argparse
import ctypes
import gc
import os
import sys
import tempfile
import time

from quillon.dunmarsh import SciPyCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def nri(n):
    return {"type": "name_reference_index", "name": n}


def ref(base, *its):
    return {"type": "indexed_name", "name": base, "dimensions": [nri(i) for i in its]}


def mul(a, b):
    return {"type": "binop", "op": "*", "left": a, "right": b}


def model(decls, sense, expr):
    return {"declarations": decls, "objective": {"type": sense, "expression": expr}, "constraints": []}


def shape_a(n):
    decls = [{"type": "parameter_external_indexed", "name": "cost",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]},
             {"type": "dvar_indexed", "name": "x", "var_type": "float+",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}]
    body = mul(ref("cost", "i"), ref("x", "i"))
    expr = {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1),
                                                                        "end": num(n)}}], "expression": body}
    data = {"cost": [float((7 * i) % 13 + 1) for i in range(1, n + 1)]}
    return model(decls, "maximize", expr), data


def _pq(n):
    q = 100 if n >= 1000 else 10
    return n // q, q


def shape_b(n):
    np_, nq = _pq(n)
    P = [f"p{k}" for k in range(np_)]
    Q = [f"q{k}" for k in range(nq)]
    sd = lambda s: {"type": "named_set_dimension", "name": s}
    decls = [{"type": "typed_set_external", "name": "P"}, {"type": "typed_set_external", "name": "Q"},
             {"type": "parameter_external_indexed", "name": "w", "dimensions": [sd("P"), sd("Q")]},
             {"type": "dvar_indexed", "name": "y", "var_type": "float+", "dimensions": [sd("P"), sd("Q")]}]
    its = [{"iterator": "p", "range": {"type": "named_set", "name": "P"}},
           {"iterator": "q", "range": {"type": "named_set", "name": "Q"}}]
    expr = {"type": "sum", "iterators": its, "expression": mul(ref("w", "p", "q"), ref("y", "p", "q"))}
    data = {"P": P, "Q": Q, "w": [[float((i + 3 * j) % 11 + 1) for j in range(nq)] for i in range(np_)]}
    return model(decls, "minimize", expr), data


def shape_c(n):
    decls = [{"type": "tuple_type", "name": "Arc", "fields": [{"name": "o"}, {"name": "d"}, {"name": "cost"}]},
             {"type": "set_of_tuples_external", "name": "Arcs", "tuple_type": "Arc"},
             {"type": "dvar_indexed", "name": "use", "var_type": "float+",
              "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]}]
    field = {"type": "field_access", "base": {"type": "name", "value": "a", "sem_type": "Arc"}, "field": "cost"}
    expr = {"type": "sum", "iterators": [{"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}],
            "expression": mul(field, ref("use", "a"))}
    data = {"Arcs": [[k, k + 1, float(k % 17 + 1)] for k in range(n)]}
    return model(decls, "minimize", expr), data


SHAPES = {"a": shape_a, "b": shape_b, "c": shape_c}


# -- PuLP, the same models --------------------------------------------------------

def pulp_a(pulp, data, n, path):
    prob = pulp.LpProblem("a", pulp.LpMaximize)
    x = [pulp.LpVariable(f"x_{i}", lowBound=0) for i in range(1, n + 1)]
    cost = data["cost"]
    prob += pulp.lpSum(cost[i] * x[i] for i in range(n))
    prob.writeLP(path)


def pulp_b(pulp, data, n, path):
    prob = pulp.LpProblem("b", pulp.LpMinimize)
    P, Q, w = data["P"], data["Q"], data["w"]
    y = {(p, q): pulp.LpVariable(f"y_{p}_{q}", lowBound=0) for p in P for q in Q}
    prob += pulp.lpSum(w[i][j] * y[p, q] for i, p in enumerate(P) for j, q in enumerate(Q))
    prob.writeLP(path)


def pulp_c(pulp, data, n, path):
    prob = pulp.LpProblem("c", pulp.LpMinimize)
    arcs = [tuple(a) for a in data["Arcs"]]
    use = {a: pulp.LpVariable(f"use_{a[0]}_{a[1]}", lowBound=0) for a in arcs}
    prob += pulp.lpSum(a[2] * use[a] for a in arcs)
    prob.writeLP(path)


PULP = {"a": pulp_a, "b": pulp_b, "c": pulp_c}


# -- linopy, the same models (arrays over coordinates, written as an LP file) -----

def linopy_a(linopy, data, n, path):
    import pandas as pd
    m = linopy.Model()
    i = pd.RangeIndex(1, n + 1, name="i")
    x = m.add_variables(lower=0, coords=[i], name="x")
    cost = pd.Series(data["cost"], index=i)
    m.add_objective(-(cost * x).sum())  # maximise
    m.to_file(path, io_api="lp")


def linopy_b(linopy, data, n, path):
    import pandas as pd
    m = linopy.Model()
    P, Q = pd.Index(data["P"], name="p"), pd.Index(data["Q"], name="q")
    y = m.add_variables(lower=0, coords=[P, Q], name="y")
    w = pd.DataFrame(data["w"], index=P, columns=Q).stack()
    m.add_objective((y * w.to_xarray()).sum())
    m.to_file(path, io_api="lp")


def linopy_c(linopy, data, n, path):
    import pandas as pd
    m = linopy.Model()
    arcs = pd.Index(range(len(data["Arcs"])), name="a")
    use = m.add_variables(lower=0, coords=[arcs], name="use")
    cost = pd.Series([a[2] for a in data["Arcs"]], index=arcs)
    m.add_objective((cost * use).sum())
    m.to_file(path, io_api="lp")


LINOPY = {"a": linopy_a, "b": linopy_b, "c": linopy_c}


# -- measuring --------------------------------------------------------------------

_libc = ctypes.CDLL(None)


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(fn):
    """(seconds, peak bytes beyond the resident set before the call, result)."""
    gc.collect()
    try:
        _libc.malloc_trim(0)
    except AttributeError:
        pass
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the resident-set high-water mark
    except OSError:
        pass
    base = _status_kib("VmRSS")
    t0 = time.process_time()  # CPU time of this process: steadier than wall time on a shared machine
    out = fn()
    dt = time.process_time() - t0
    peak = _status_kib("VmHWM")
    return dt, max(0, peak - base) * 1024, out


def _reachable(roots, seen):
    """Bytes of the objects reachable from `roots` through dicts, lists and tuples, skipping (and
    adding to) `seen`, a set of ids."""
    total, stack = 0, list(roots)
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen.add(id(o))
        total += sys.getsizeof(o)
        if isinstance(o, dict):
            stack.extend(o.keys())
            stack.extend(o.values())
        elif isinstance(o, (list, tuple)):
            stack.extend(o)
    return total


def kept_bytes(ast, data):
    gen = SciPyCodeGenerator(ast, data)
    script = gen.generate_code()
    seen = set()
    _reachable([ast, data], seen)  # the input
    state = [v for k, v in vars(gen).items() if k not in ("ast", "data_dict", "data")]
    return _reachable(state + [script], seen)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="4,5,6", help="exponents of ten")
    ap.add_argument("--shapes", default="abc")
    ap.add_argument("--no-pulp", action="store_true")
    ap.add_argument("--no-linopy", action="store_true")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per size (the fastest time is shown, the first run's memory)")
    args = ap.parse_args()

    from importlib.metadata import version
    pulp = linopy = None
    if not args.no_pulp:
        import pulp
    if not args.no_linopy:
        import linopy
    print("versions: " + ", ".join(f"{p} {version(p)}" for p in ("numpy", "scipy", "pulp", "linopy")
                                   if (p != "pulp" or pulp) and (p != "linopy" or linopy)))

    print(f"{'shape':5} {'N':>8} | {'quillon us/col':>14} {'B/col':>7} {'kept B/col':>10} | {'pulp us/col':>11}"
          f" {'B/col':>7} | {'pulp/quillon':>12} | {'x size (q)':>10} {'x size (p)':>10} | {'linopy us/col':>13}"
          f" {'linopy/quillon':>14}")
    for s in args.shapes:
        prev = None
        for e in (int(x) for x in args.sizes.split(",")):
            n = 10 ** e
            ast, data = SHAPES[s](n)
            reps = args.repeat
            runs = [measure(lambda: SciPyCodeGenerator(ast, data).generate_code())[:2] for _ in range(reps)]
            dq, mq = min(r[0] for r in runs), runs[0][1]
            kept = kept_bytes(ast, data)
            dp = mp = None
            if pulp is not None:
                with tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "m.lp")
                    runs = [measure(lambda: PULP[s](pulp, data, n, path))[:2] for _ in range(reps)]
                    dp, mp = min(r[0] for r in runs), runs[0][1]
            dl = None
            if linopy is not None:
                with tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "m.lp")
                    dl = min(measure(lambda: LINOPY[s](linopy, data, n, path))[0] for _ in range(reps))
            lin = f"{dl / n * 1e6:13.2f} {dl / dq:14.2f}" if dl else f"{'-':>13} {'-':>14}"
            ratio = f"{dp / dq:12.2f}" if dp else f"{'-':>12}"
            gq = f"{dq / prev[0]:10.1f}" if prev else f"{'-':>10}"
            gp = f"{dp / prev[1]:10.1f}" if prev and dp and prev[1] else f"{'-':>10}"
            pu = f"{dp / n * 1e6:11.2f} {mp / n:7.0f}" if dp else f"{'-':>11} {'-':>7}"
            print(f"{s:5} {n:8d} | {dq / n * 1e6:14.2f} {mq / n:7.0f} {kept / n:10.0f} | {pu} | {ratio} | {gq} {gp} | {lin}",
                  flush=True)
            prev = (dq, dp)
            del ast, data


if __name__ == "__main__":
    sys.exit(main())
