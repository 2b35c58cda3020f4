"""Scaling of name resolution: a model with 10^5 columns (some named with
parentheses), about a thousand declarations, and a growing number of
parameter and variable references.

Each reference goes through the lookup chain (`_lookup_var_or_param`): list
data over a declared range, keyed and tuple-keyed data, index arithmetic
texts, variable columns, and auxiliary columns appended while lookups run.
Linear cost shows as a constant time per reference across the sizes.

    PYTHONPATH=. .venv/bin/python bench/bench_resolve.py [--columns N] [--sizes a,b,c] [--declarations D]
"""
import argparse
import time

from quillon.tamsworth import SciPyCSCCodeGenerator


def build(columns, extra_decls=0):
    decls = [{"type": "parameter_external", "name": f"other{i}"} for i in range(extra_decls)] + [
        {"type": "dvar_indexed", "name": "x", "dimensions": [
            {"type": "range_index", "start": {"type": "number", "value": 1},
             "end": {"type": "number", "value": columns // 2}}], "var_type": "float"},
        {"type": "parameter_external_indexed", "name": "cost", "dimensions": [
            {"type": "range_index", "start": {"type": "number", "value": 0},
             "end": {"type": "number", "value": columns - 1}}]},
        {"type": "parameter_external_indexed", "name": "cap", "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
        {"type": "parameter_external_indexed", "name": "dist", "dimensions": [{"type": "named_set_dimension", "name": "P"}]},
        {"type": "parameter_inline", "name": "k", "value": 3},
    ]
    data = {
        "cost": [float(i % 97) for i in range(columns)],
        "cap": {f"s{i}": i for i in range(columns)},
        "dist": {(i, i + 1): 0.5 * i for i in range(columns)},
        "k": 3,
    }
    gen = SciPyCSCCodeGenerator({"declarations": decls}, data)
    names = [f"x_{i}" for i in range(1, columns // 2 + 1)] + [f"y_({i}, {i})" for i in range(columns - columns // 2)]
    for i, n in enumerate(names):
        gen.var_indices[n] = i
    gen.var_names.extend(names)
    # the column spans of x and y, as the variable phase records them
    gen._var_families = {"x": [(0, columns // 2)], "y": [(columns // 2, columns)]}
    cls = type(gen)
    if not hasattr(cls, "_find_decl"):  # stand-ins until the core's own are present
        by_name = {}
        for d in decls:
            by_name.setdefault(d["name"], d)
        gen._find_decl = lambda name, decl_type=None: (
            by_name.get(name) if decl_type is None or by_name.get(name, {}).get("type") == decl_type else None)
    if not hasattr(cls, "_eval_bound"):
        gen._eval_bound = lambda e: e["value"]
    return gen


def run(gen, refs, columns):
    look = gen._lookup_var_or_param
    n_aux = 0
    t0 = time.perf_counter()
    for r in range(refs):
        i = r % columns
        kind = r % 8
        if kind == 0:
            look("cost", [i])
        elif kind == 1:
            look("cap", [f"'s{i}'"])
        elif kind == 2:
            look("dist", [i, i + 1])
        elif kind == 3:
            look("cost", ["i+1"], {"i": i % (columns - 1)})
        elif kind == 4:
            look("x", [1 + i % (columns // 2)])
        elif kind == 5:
            look("y", [f"{i % (columns - columns // 2)}, {i % (columns - columns // 2)}"])
        elif kind == 6:
            look("k")
        else:
            n_aux += 1
            gen.var_indices[f"_baux({n_aux})"] = len(gen.var_indices)
            look("i", None, {"i": r})
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--columns", type=int, default=100_000)
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--declarations", type=int, default=1000, help="further declarations in the model")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    base = None
    print(f"columns: {args.columns}, declarations: {args.declarations + 5}")
    print(f"{'references':>12} {'seconds':>9} {'us/ref':>8} {'ratio':>6}")
    for refs in sizes:
        t_build = time.perf_counter()
        gen = build(args.columns, args.declarations)
        t_build = time.perf_counter() - t_build
        t = run(gen, refs, args.columns)
        per = t / refs * 1e6
        base = base or per
        print(f"{refs:>12} {t:>9.3f} {per:>8.2f} {per / base:>6.2f}   (model build {t_build:.2f}s)")


if __name__ == "__main__":
    main()
