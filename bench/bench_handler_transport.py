"""Benchmark: the constraint handler on a transportation model, against PuLP.

The model has m supplies and k demands, a cost per route, one forall row per
supply (sum over demands <= supply) and per demand (sum over supplies >=
demand); its constraint matrix has 2*m*k nonzeros. For 10^4, 10^5 and 10^6
nonzeros, in one process, it measures:

  - generate_code: seconds, microseconds per nonzero, the time ratio to the
    previous size (linear cost shows as about 10 per decade) and the time of
    the constraint phase (the difference to the same model without rows);
  - Python's compile() of the emitted script (the floor the script format sets);
  - PuLP building the same model and writing it to an LP file;
  - peak traced memory (tracemalloc, a separate pass) of generate_code and of
    PuLP's build and write.

    bench/run_handler_transport.sh     (installs python3-pulp when missing)
    PYTHONPATH=. .venv/bin/python bench/bench_handler_transport.py [--sizes 10000,100000]
"""
import argparse
import gc
import os
import random
import tempfile
import time
import tracemalloc

from quillon.dunmarsh import SciPyCodeGenerator


def dims_for(nnz):
    pairs = nnz // 2
    m = max(2, int(round((pairs / 2) ** 0.5)))
    return m, max(2, pairs // m)


def N(v):
    return {"type": "number", "value": v}


def NAME(v):
    return {"type": "name", "value": v}


def IDX(base, *names):
    return {"type": "indexed_name", "name": base,
            "dimensions": [{"type": "name_reference_index", "name": n} for n in names]}


def over(var, hi):
    return {"iterator": var, "range": {"type": "range_specifier", "start": N(1), "end": NAME(hi)}}


def make_model(m, k, seed=1):
    rnd = random.Random(seed)
    supply = [rnd.randint(50, 100) for _ in range(m)]
    demand = [rnd.randint(10, 40) for _ in range(k)]
    # total supply must cover total demand
    scale = max(1.0, sum(demand) / sum(supply) * 1.1)
    supply = [s * scale for s in supply]
    cost = [[float(rnd.randint(1, 20)) for _ in range(k)] for _ in range(m)]
    rng = lambda hi: {"type": "range_index", "start": N(1), "end": NAME(hi)}  # noqa: E731
    decls = [
        {"type": "parameter_external", "name": "m"},
        {"type": "parameter_external", "name": "k"},
        {"type": "parameter_external_indexed", "name": "supply", "dimensions": [rng("m")]},
        {"type": "parameter_external_indexed", "name": "demand", "dimensions": [rng("k")]},
        {"type": "parameter_external_indexed", "name": "cost", "dimensions": [rng("m"), rng("k")]},
        {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [rng("m"), rng("k")]},
    ]
    x = IDX("x", "i", "j")
    objective = {"type": "sum", "iterators": [over("i", "m"), over("j", "k")],
                 "expression": {"type": "binop", "op": "*", "left": IDX("cost", "i", "j"), "right": x}}
    constraints = [
        {"type": "forall_constraint", "iterators": [over("i", "m")],
         "constraint": {"type": "constraint", "op": "<=",
                        "left": {"type": "sum", "iterators": [over("j", "k")], "expression": x},
                        "right": IDX("supply", "i")}},
        {"type": "forall_constraint", "iterators": [over("j", "k")],
         "constraint": {"type": "constraint", "op": ">=",
                        "left": {"type": "sum", "iterators": [over("i", "m")], "expression": x},
                        "right": IDX("demand", "j")}},
    ]
    ast = {"declarations": decls, "objective": {"type": "minimize", "expression": objective},
           "constraints": constraints}
    data = {"m": m, "k": k, "supply": supply, "demand": demand, "cost": cost}
    return ast, data


def run_generator(ast, data):
    """generate_code's time, the time of the constraint phase and the script.

    Nothing of the generator is replaced for the measurement (a replaced
    method turns the generator's direct paths off): the constraint phase's
    time is the difference to the same model without constraints."""
    t0 = time.perf_counter()
    script = SciPyCodeGenerator(ast, data).generate_code()
    total = time.perf_counter() - t0
    bare = dict(ast, constraints=[])
    t0 = time.perf_counter()
    SciPyCodeGenerator(bare, data).generate_code()
    return total, max(0.0, total - (time.perf_counter() - t0)), script


def run_pulp(m, k, data, path):
    import pulp

    t0 = time.perf_counter()
    prob = pulp.LpProblem("transport", pulp.LpMinimize)
    x = {(i, j): pulp.LpVariable(f"x_{i}_{j}", lowBound=0) for i in range(1, m + 1) for j in range(1, k + 1)}
    cost = data["cost"]
    prob += pulp.lpSum(cost[i - 1][j - 1] * x[i, j] for i in range(1, m + 1) for j in range(1, k + 1))
    for i in range(1, m + 1):
        prob += pulp.lpSum(x[i, j] for j in range(1, k + 1)) <= data["supply"][i - 1], f"supply_{i}"
    for j in range(1, k + 1):
        prob += pulp.lpSum(x[i, j] for i in range(1, m + 1)) >= data["demand"][j - 1], f"demand_{j}"
    prob.writeLP(path)
    return time.perf_counter() - t0


def peak(fn):
    gc.collect()
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--no-pulp", action="store_true")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    try:
        import pulp  # noqa: F401
        have_pulp = not args.no_pulp
    except ImportError:
        have_pulp = False
        print("PuLP is not installed (bench/run_handler_transport.sh installs python3-pulp); its columns are empty")
    tmp = tempfile.mkdtemp()
    rows = []
    for nnz in sizes:
        m, k = dims_for(nnz)
        ast, data = make_model(m, k)
        reps = 3 if nnz <= 10 ** 5 else 1
        gen_t, phase_t, script = min((run_generator(ast, data) for _ in range(reps)), key=lambda r: r[0])
        t = time.perf_counter()
        compile(script, "<emitted script>", "exec")
        comp_t = time.perf_counter() - t
        pulp_t = min(run_pulp(m, k, data, os.path.join(tmp, "t.lp")) for _ in range(reps)) if have_pulp else None
        gen_mem = peak(lambda: run_generator(ast, data))
        pulp_mem = peak(lambda: run_pulp(m, k, data, os.path.join(tmp, "t.lp"))) if have_pulp else None
        rows.append((2 * m * k, m, k, gen_t, phase_t, comp_t, pulp_t, gen_mem, pulp_mem, len(script)))
        del script
    print(f"{'nonzeros':>9} {'m x k':>11} {'generate s':>10} {'us/nz':>6} {'ratio':>6} {'constr s':>8} "
          f"{'compile s':>9} {'PuLP s':>7} {'PuLP/gen':>8} {'gen MiB':>8} {'PuLP MiB':>8} {'script MB':>9}")
    prev = None
    for nz, m, k, gt, pt, ct, lt, gm, lm, chars in rows:
        ratio = f"{gt / prev:6.1f}" if prev else f"{'-':>6}"
        prev = gt
        lp = f"{lt:7.2f}" if lt is not None else f"{'-':>7}"
        sp = f"{lt / gt:8.1f}" if lt is not None else f"{'-':>8}"
        lmm = f"{lm / 2**20:8.1f}" if lm is not None else f"{'-':>8}"
        print(f"{nz:>9} {f'{m}x{k}':>11} {gt:10.3f} {gt / nz * 1e6:6.2f} {ratio} {pt:8.3f} {ct:9.3f} {lp} {sp} "
              f"{gm / 2**20:8.1f} {lmm} {chars / 1e6:9.1f}")


if __name__ == "__main__":
    main()
