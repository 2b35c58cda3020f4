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

A third measurement compares the front end with the generator on one model:
a transport model over R routes given as rows of a tuple set in the .dat
(R = 10^4 and 10^5), keyed costs and a comprehension array of capacities;
the front end's parse and lowering (parse_model) against the generator's
generate_code on the tree it produced.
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


ROUTE_MODEL = """
{int} Plants = ...;
{int} Markets = ...;
tuple Route { int p; int m; }
tuple Row { int p; int m; float cost; float cap; }
{Row} Rows = ...;
{Route} Routes with p in Plants, m in Markets = { <r.p, r.m> | r in Rows };
float cost[Routes] = [ <r.p, r.m> : r.cost | r in Rows ];
float cap[Routes] = [ <r.p, r.m> : r.cap | r in Rows ];
float supply[Plants] = ...;
float demand[Markets] = ...;
dvar float+ ship[Routes];
minimize sum(r in Routes) cost[r] * ship[r];
subject to {
  forall(p in Plants) sum(<p, m> in Routes) ship[<p, m>] <= supply[p];
  forall(m in Markets) sum(<p, m> in Routes) ship[<p, m>] >= demand[m];
  forall(r in Routes) ship[r] <= cap[r];
}
"""


def route_case(rows):
    plants = max(10, int(rows ** 0.5) // 4)
    markets = (rows + plants - 1) // plants
    lines = []
    k = 0
    for p in range(plants):
        for m in range(markets):
            if k == rows:
                break
            lines.append(f"<{p} {m} {1 + (p * 7 + m * 3) % 11} {50 + (p + m) % 40}>")
            k += 1
    data = (f"Plants = {{{' '.join(map(str, range(plants)))}}};\n"
            f"Markets = {{{' '.join(map(str, range(markets)))}}};\n"
            "Rows = {\n" + "\n".join(lines) + "\n};\n"
            f"supply = [{', '.join(['%d' % (markets * 30)] * plants)}];\n"
            f"demand = [{', '.join(['%d' % (plants * 10)] * markets)}];\n")
    return ROUTE_MODEL, data


def front_against_generator(sizes):
    from quillon.dunmarsh import SciPyCodeGenerator

    compiler = OPLCompiler()
    for rows in sizes:
        model, data = route_case(rows)
        best_parse = best_gen = float("inf")
        for _ in range(2):
            gc.collect()
            t = time.perf_counter()
            ast, dd = compiler.parse_model(model, data)
            best_parse = min(best_parse, time.perf_counter() - t)
            gc.collect()
            t = time.perf_counter()
            SciPyCodeGenerator(ast, dd).generate_code()
            best_gen = min(best_gen, time.perf_counter() - t)
        print(f"  R = {rows:>7}: front end {best_parse:7.3f} s   generator {best_gen:7.3f} s   "
              f"ratio {best_parse / best_gen:5.2f}")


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
    print("transport over R route rows: the front end against the generator")
    front_against_generator([10 ** 4, 10 ** 5])


if __name__ == "__main__":
    main()
