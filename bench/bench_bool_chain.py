"""Benchmark of the boolean encoder on long and/or chains.

Run:  PYTHONPATH=. .venv/bin/python bench/bench_bool_chain.py [--big]

The encoder is reached through its C++ entry point (the CMake target
tamsworth_bool_encode, tests/cpp/bool_encode_harness.cpp, in a copy of the
package in a temporary directory; build/ must be current). A left-deep chain ((l1 and l2) or l3) and l4 ... of N leaves
alternates literals b[i] == 1 of boolean columns and comparisons x[i] <= 2 of
integer columns (each leaf a column of its own, so nothing is shared). The
time is that of one bool_expr_var call on the chain (keys, memo tables,
columns and rows), without the dense rebuild of the build's end. A second
measurement encodes the chain once more in the same build (every node answered
by the memo tables). Reported: encoded leaves per second at N = 10^3, 10^4
(and 10^5 with --big) and the time ratio between sizes (10 for linear cost).
Also `_ensure_aux_binary` with one base name called N times (the free-suffix
probe resumes, so this is linear too).
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))

from support.scope_harness import harness_package  # noqa: E402

CHILD = r"""
import sys, time, json
from quillon.tamsworth import SciPyCSCCodeGenerator
from quillon.pellbrook import SemanticError

def num(v): return {"type": "number", "value": v}

def model(n):
    dims = [{"type": "range_index", "start": num(1), "end": num(n)}]
    ast = {"declarations": [{"type": "dvar_indexed", "name": "b", "var_type": "boolean", "dimensions": dims},
                            {"type": "dvar_indexed", "name": "x", "var_type": "int", "dimensions": dims}],
           "constraints": [], "objective": {"type": "minimize", "expression": num(0)}}
    gen = SciPyCSCCodeGenerator(ast, {})
    gen._build_variables()
    for i in range(1, n + 1):
        gen.bounds[gen.var_indices[f"x_{i}"]] = [0, 5]
    return gen

def leaf(i):
    idx = [{"type": "number_literal_index", "value": i}]
    if i % 2:
        return {"type": "constraint", "op": "==", "left": {"type": "indexed_name", "name": "b", "dimensions": idx},
                "right": num(1)}
    return {"type": "binop", "op": "<=", "sem_type": "boolean", "right": num(2),
            "left": {"type": "indexed_name", "name": "x", "dimensions": idx}}

def chain(n):
    node = leaf(1)
    for i in range(2, n + 1):
        node = {"type": "and" if i % 2 else "or", "left": node, "right": leaf(i), "sem_type": "boolean"}
    return node

def run(n):
    gen = model(n)
    node = chain(n)
    con = {"type": "timed", "node": node}
    gen.ast["constraints"] = [con]
    try:
        gen._build_constraints()
    except SemanticError:
        pass
    first = con["seconds"]
    # the same chain twice in one build: the second is answered by the memo tables
    twice = [{"type": "bexpr", "node": node}, {"type": "timed", "node": node}]
    gen2 = model(n)
    gen2.ast["constraints"] = twice
    try:
        gen2._build_constraints()
    except SemanticError:
        pass
    except MemoryError:
        pass
    t0 = time.perf_counter()
    g3 = model(1)
    for _ in range(n):
        g3._ensure_aux_binary("cmp_aux")
    probe = time.perf_counter() - t0
    return {"n": n, "seconds": first, "rows": con["rows"], "memo_seconds": twice[1].get("seconds"),
            "probe_seconds": probe}

print(json.dumps([run(int(a)) for a in sys.argv[1:]]))
"""


def main():
    sizes = [1000, 10000] + ([100000] if "--big" in sys.argv else [])
    with tempfile.TemporaryDirectory() as tmp:
        try:
            harness_package(tmp, "bool_encode")
        except AssertionError as e:
            print(f"build first (scripts/setup): {e}")
            return 1
        env = dict(os.environ, PYTHONPATH=tmp)
        import json
        out = subprocess.run([sys.executable, "-c", CHILD, *map(str, sizes)], env=env, cwd=tmp,
                             capture_output=True, text=True)
        if out.returncode:
            print(out.stderr)
            return 1
        res = json.loads(out.stdout)
    prev = None
    for r in res:
        line = (f"N = {r['n']:>6}: encode {r['seconds']:.4f} s ({r['n'] / r['seconds']:,.0f} leaves/s, "
                f"{r['rows']} rows); memo hit {r['memo_seconds']:.6f} s; "
                f"_ensure_aux_binary x N {r['probe_seconds']:.4f} s")
        if prev:
            line += (f"; ratio vs N = {prev['n']}: encode {r['seconds'] / prev['seconds']:.1f}, "
                     f"probe {r['probe_seconds'] / prev['probe_seconds']:.1f}")
        print(line)
        prev = r
    return 0


if __name__ == "__main__":
    sys.exit(main())
