"""Benchmark of sets grown by `add` in an execute block (the front end's script
interpreter): `for (var i = N; i >= 1; i--) S.add(i);` into a `sorted {int}`
set and into an ordered `{string}` set, at N = 10^4, 10^5 and 10^6 adds.

Run:  PYTHONPATH=. .venv/bin/python bench/bench_set_add.py [--sizes 10000,100000] [--before ROOT]

Per size: the fastest of three runs of OPLCompiler().compile_model on the
model text, CPU seconds, and microseconds per add; linear growth gives the
same microseconds per add at every size. With `--before ROOT` the front end of
the checkout at ROOT (its modules built) runs the same texts in a child
process, side by side (it may be much slower: skip its large sizes).
"""
import argparse
import os
import subprocess
import sys
import time

MODEL = ("sorted {{int}} S = {{}};\n{{string}} W = {{}};\n"
         "execute {{ for (var i = {n}; i >= 1; i--) {{ S.add(i); W.add(\"w\" + i); }} }}\n"
         "dvar float y in 0..1;\nmaximize card(S) * y + card(W);\n")

_CHILD = """
import sys, time
from quillon.quillon_core import OPLCompiler
text = sys.stdin.read()
best = None
for _ in range(3):
    t0 = time.process_time()
    OPLCompiler().compile_model(text, None)
    t = time.process_time() - t0
    best = t if best is None else min(best, t)
print(best)
"""


def timed(root, text):
    env = dict(os.environ, PYTHONPATH=root)
    # run in ROOT: the interpreter puts the working folder first on the path
    out = subprocess.run([sys.executable, "-c", _CHILD], input=text, capture_output=True, text=True, env=env, cwd=root,
                         check=True)
    return float(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--before")
    args = ap.parse_args()
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    print(f"{'adds':>9} {'this (s)':>9} {'us/add':>7}" + (f" {'before (s)':>11} {'us/add':>7}" if args.before else ""))
    for n in map(int, args.sizes.split(",")):
        text = MODEL.format(n=n)
        adds = 2 * n
        t = timed(here, text)
        line = f"{adds:>9} {t:>9.3f} {1e6 * t / adds:>7.2f}"
        if args.before:
            b = timed(args.before, text)
            line += f" {b:>11.3f} {1e6 * b / adds:>7.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
