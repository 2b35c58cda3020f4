"""Benchmark of the OPL front end's parsing (OPLCompiler.parse_model).

Run:  PYTHONPATH=. .venv/bin/python bench/bench_front_parse.py

Two measurements, each at a small and a large size; a linear parser gives a
time ratio close to the size ratio, and the same microseconds per token:
  * a data text with N numbers for `float a[1..N] = ...;` (N = 10^5 and 10^6),
    half of them written as `.5`-style decimals, commas and line breaks between;
  * a model with M declarations (M = 10^3 and 10^4): scalars, computed
    scalars, sets, arrays over them and decision variables, in equal parts.
Tokens are counted by a plain regular-expression scan of the texts (for the
report only; the front end does not use it).
"""
import gc
import re
import sys
import time

from quillon.quillon_core import OPLCompiler

TOKEN = re.compile(r'"[^"]*"|\.\.|[A-Za-z_]\w*|\d*\.\d+|\d+|\S')


def count_tokens(*texts):
    return sum(len(TOKEN.findall(t)) for t in texts if t)


def data_case(n):
    vals = []
    for i in range(n):
        vals.append(str(i % 977) if i % 2 else "." + str(i % 997 + 1))
    lines = [", ".join(vals[k:k + 20]) for k in range(0, n, 20)]
    return "int N = ...;\nfloat a[1..N] = ...;\n", f"N = {n};\na = [\n" + ",\n".join(lines) + "\n];\n"


def model_case(m):
    parts = []
    k = m // 5
    for i in range(k):
        parts.append(f"int n{i} = {i % 7 + 1};")
        parts.append(f"float f{i} = n{i} * 2.5 + {i};")
        parts.append(f'{{string}} S{i} = {{"a{i}", "b{i}"}};')
        parts.append(f"float c{i}[S{i}] = [1.5, n{i}];")
        parts.append(f"dvar float+ x{i}[S{i}];")
    return "\n".join(parts) + "\nminimize 0;\n", None


def timed(model, data, repeat=3):
    compiler = OPLCompiler()
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        compiler.parse_model(model, data)
        best = min(best, time.perf_counter() - t)
    return best


def report(title, small, large, make):
    results = []
    for size in (small, large):
        model, data = make(size)
        tokens = count_tokens(model, data)
        secs = timed(model, data, repeat=3 if size == small else 2)
        results.append((size, tokens, secs))
        print(f"  {title} {size:>8}: {tokens:>9} tokens  {secs:8.3f} s  {secs / tokens * 1e6:6.3f} us/token")
    (s0, t0, d0), (s1, t1, d1) = results
    print(f"  size ratio {s1 / s0:.1f}, token ratio {t1 / t0:.2f}, time ratio {d1 / d0:.2f}")


def main():
    print(f"Python {sys.version.split()[0]}; best of several runs")
    print("data text with N numbers:")
    report("N =", 10 ** 5, 10 ** 6, data_case)
    print("model with M declarations:")
    report("M =", 10 ** 3, 10 ** 4, model_case)


if __name__ == "__main__":
    main()
