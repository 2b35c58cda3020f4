"""Variable phase at scale: time to build n columns, for growing n.

Run:  PYTHONPATH=<repo> .venv/bin/python bench/bench_variables.py [max_columns]

For each size, one generator with x[1..a, 1..b] (int+) and y over a set of
the same size (boolean) runs _build_variables. The same run measures a
baseline: a plain Python loop that makes the same columns (names, index map,
bound pairs, integrality, alias comments and the bounds line). Reported:
time per column, its growth against the smallest size, and the ratio to the
baseline at the same size. A linear phase keeps the ratio to the baseline
flat; the per-column growth of both comes from memory, not from the
algorithm."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from iter_support import make_gen  # noqa: E402
from model_builders import num as N  # noqa: E402


def shape(n):
    a = 1000 if n >= 1000 else 1
    return a, n // a


def model(n):
    a, b = shape(n)
    return {
        "declarations": [
            {"type": "dvar_indexed", "name": "x", "var_type": "int+",
             "dimensions": [{"type": "range_index", "start": N(1), "end": N(a)},
                            {"type": "range_index", "start": N(1), "end": N(b)}]},
            {"type": "typed_set", "name": "S", "value": list(range(n))},
            {"type": "dvar_indexed", "name": "y", "var_type": "boolean",
             "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
        ],
        "constraints": [],
    }


def baseline(n):
    a, b = shape(n)
    names, index, bounds, integ, lines = [], {}, [], [], []
    for i in range(1, a + 1):
        for j in range(1, b + 1):
            s = f"x_{i}_{j}"
            names.append(s)
            index[s] = len(names) - 1
            bounds.append([0, None])
            integ.append(1)
    for e in range(n):
        s = f"y_{e}"
        names.append(s)
        index[s] = len(names) - 1
        bounds.append([0, 1])
        integ.append(1)
    lines.append("var_names = " + repr(names))
    for s in names:
        base, rest = s.split("_", 1)
        lines.append(f"# Alias: {base}['{rest}']")
    lines.append("bounds = [" + ", ".join(f"[{lb}, {ub}]" for lb, ub in bounds) + "]")
    lines.append("integrality = " + str(integ))
    return names


def timed(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = fn()
        best = min(best, t)
    return best


def ours(n):
    g = make_gen(model(n), {})
    t0 = time.perf_counter()
    g._build_variables()
    t = time.perf_counter() - t0
    assert len(g.var_names) == 2 * n
    return t


def base(n):
    t0 = time.perf_counter()
    names = baseline(n)
    t = time.perf_counter() - t0
    assert len(names) == 2 * n
    return t


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    sizes = [s for s in (10_000, 100_000, 1_000_000, 10_000_000) if s <= top]
    first = None
    print(f"{'columns':>10} {'seconds':>8} {'us/col':>7} {'growth':>7} {'baseline s':>10} {'ours/base':>9}")
    for n in sizes:
        repeat = 3 if n <= 100_000 else 1
        t = timed(lambda: ours(n), repeat)
        tb = timed(lambda: base(n), repeat)
        per = t / (2 * n)
        first = first or per
        print(f"{2 * n:>10} {t:>8.3f} {per * 1e6:>7.3f} {per / first:>7.2f} {tb:>10.3f} {t / tb:>9.2f}")


if __name__ == "__main__":
    main()
