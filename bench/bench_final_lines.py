"""Times the final var_names / bounds / integrality lines of generate_code for
a model with many columns (default 10**6), against a baseline measured in the
same run: Python's own repr of the same lists.

    PYTHONPATH=. .venv/bin/python bench/bench_final_lines.py [columns]
"""
import sys
import time

from quillon.tamsworth import SciPyCSCCodeGenerator


def build(n):
    names = [f"x_{i}" for i in range(n)]
    bounds = [[0, None] if i % 3 else [0.5, 10.0] for i in range(n)]
    bounds = bounds[: n - n // 10]           # the driver pads the rest with [0, 1]
    integrality = [i % 2 for i in range(n)]
    g = SciPyCSCCodeGenerator({"declarations": [], "objective": {"type": "minimize"}, "constraints": []}, {})

    def variables():
        g.var_names, g.bounds, g.integrality = names, bounds, integrality
        g._add_code_line("var_names = []")
        g._add_code_line("bounds = []")
        g._add_code_line("integrality = []")

    g._generate_data_declarations = lambda d: None
    g._build_variables = variables
    g._build_objective = lambda: g._add_code_line("c = []")
    g._build_constraints = lambda: None
    return g, names, bounds, integrality


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    g, names, bounds, integrality = build(n)
    t0 = time.perf_counter()
    text = g.generate_code()
    t1 = time.perf_counter()
    base0 = time.perf_counter()
    baseline = repr(names) + repr(g.bounds) + repr(integrality)
    base1 = time.perf_counter()
    gen, base = t1 - t0, base1 - base0
    print(f"columns: {n}")
    print(f"generate_code (final lines, padding, filter, join): {gen:.3f} s, {len(text) / 1e6:.1f} MB of text")
    print(f"baseline repr() of the three lists:               {base:.3f} s")
    print(f"ratio: {gen / base:.2f}")
    assert len(baseline) > 0


if __name__ == "__main__":
    main()
