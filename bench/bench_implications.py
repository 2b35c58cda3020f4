"""Benchmark of the implication forms inside a forall.

Run:  PYTHONPATH=. .venv/bin/python bench/bench_implications.py [--big]

One model per shape: forall(i in 1..N) <antecedent over x[i], b[i]> =>
<consequent over y[i], c[i]>, with x, y integer in [0, 10] and b, c boolean.
Reported per shape: the time of generate_code (the whole generator: data,
variables, objective, constraints and the script text), implications per
second, and the columns and <= rows the implications added, at N = 10^3 and
10^4 (10^5 with --big), with the time ratio between sizes (10 for linear cost).
"""
import sys
import time

from quillon.dunmarsh import SciPyCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def ix(n):
    return {"type": "indexed_name", "name": n, "dimensions": [{"type": "name_reference_index", "name": "i"}]}


def cmp(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def plus(a, b):
    return {"type": "binop", "op": "+", "left": a, "right": b}


SHAPES = {
    "b == 1 => c == 1 (0/1 shortcut)": (cmp("==", ix("b"), num(1)), cmp("==", ix("c"), num(1))),
    "b == 1 => y <= 4 (literal flag)": (cmp("==", ix("b"), num(1)), cmp("<=", ix("y"), num(4))),
    "x >= 3 => y <= 2 (inequality)": (cmp(">=", ix("x"), num(3)), cmp("<=", ix("y"), num(2))),
    "x == y => b == 1 (equality)": (cmp("==", ix("x"), ix("y")), cmp("==", ix("b"), num(1))),
    "(x >= 1 and y <= 4) == true => c == 1": (
        cmp("==", {"type": "and", "left": {"type": "binop", "op": ">=", "left": ix("x"), "right": num(1),
                                             "sem_type": "boolean"},
                   "right": {"type": "binop", "op": "<=", "left": ix("y"), "right": num(4), "sem_type": "boolean"}},
            {"type": "boolean_literal", "value": True}),
        cmp("==", ix("c"), num(1))),
}


def model(n, ant, cons):
    dims = [{"type": "range_index", "start": num(1), "end": num(n)}]
    decls = [{"type": "dvar_indexed", "name": v, "var_type": t, "dimensions": dims}
             for v, t in (("x", "int"), ("y", "int"), ("b", "boolean"), ("c", "boolean"))]
    it = [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": num(n)}}]
    bounds = [{"type": "forall_constraint", "iterators": it, "constraints": [cmp(">=", ix(v), num(0)),
                                                                          cmp("<=", ix(v), num(10))]}
              for v in ("x", "y")]
    imp = {"type": "forall_constraint", "iterators": it,
           "constraint": {"type": "implication_constraint", "antecedent": ant, "consequent": cons}}
    return {"declarations": decls, "objective": {"type": "minimize", "expression": num(0)},
            "constraints": bounds + [imp]}


def main():
    sizes = [1000, 10000] + ([100000] if "--big" in sys.argv else [])
    for label, (ant, cons) in SHAPES.items():
        times = []
        for n in sizes:
            gen = SciPyCodeGenerator(model(n, ant, cons), {})
            t0 = time.perf_counter()
            gen.generate_code()
            dt = time.perf_counter() - t0
            times.append(dt)
            cols = len(gen.var_names) - 4 * n
            rows = len(gen.b_ub) - 4 * n
            print(f"{label:42s} N={n:6d}  {dt:7.3f} s  {n / dt:9.0f} impl/s  +{cols / n:.0f} columns, "
                  f"+{rows / n:.0f} rows per implication")
        print(f"{'':42s} time ratio {times[1] / times[0]:.1f} for 10x")


if __name__ == "__main__":
    main()
