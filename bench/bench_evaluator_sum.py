"""Cost of evaluating one sum node with the expression evaluator, by number of
combinations (10^4, 10^5, 10^6). Reports the time per term and the ratio of
each size's time to the smallest size's time, which stays close to the ratio of
the sizes when the cost is linear in the terms.

Bodies: a numeric term (2 * i + 1), a column term (3 * x[i], the coefficient
maps merged), and a text term (the value becomes symbolic text).

    PYTHONPATH=. .venv/bin/python bench/bench_evaluator_sum.py [max_exponent]
"""
import sys
import time

from quillon.pellbrook import SemanticError
from quillon.tamsworth import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def make_gen(n):
    columns = [f"x_{i}" for i in range(1, n + 1)]
    gen = SciPyCSCCodeGenerator({"declarations": []}, {})
    gen.var_names = columns
    gen.var_indices = {c: k for k, c in enumerate(columns)}

    # the lookup chain and the unrolling of other concerns, reduced to what the
    # bodies below need, so that the benchmark measures the evaluator
    def lookup(name, indices=None, env=None, default_zero_if_missing=False):
        if indices is None and env and name in env:
            return (False, env[name], False)
        col = name + "_" + "_".join(map(str, indices)) if indices else name
        if col in gen.var_indices:
            return (True, col, False)
        raise SemanticError(f"Parameter or variable '{name}' with indices {indices} not found in environment.")

    def unroll(iterators):
        return ([e["iterator"] for e in iterators],
                [list(range(e["range"]["start"]["value"], e["range"]["end"]["value"] + 1)) for e in iterators])

    gen._lookup_var_or_param = lookup
    gen._multi_indexed_var_name = lambda expr, env, cb=None: expr["name"]
    gen._unroll_iterators = unroll
    if not hasattr(gen, "_find_decl"):
        gen._find_decl = lambda name, decl_type=None: None
    return gen


BODIES = {
    "numeric": {"type": "binop", "op": "+", "left": {"type": "binop", "op": "*", "left": num(2),
                "right": {"type": "name_reference_index", "name": "i"}}, "right": num(1)},
    "columns": {"type": "binop", "op": "*", "left": num(3),
                "right": {"type": "indexed_name", "name": "x",
                          "dimensions": [{"type": "name_reference_index", "name": "i"}]}},
    "text": {"type": "string_literal", "value": "t"},
}


def run(body, n):
    gen = make_gen(n if body == "columns" else 1)
    node = {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier",
                                                                      "start": num(1), "end": num(n)}}],
            "expression": BODIES[body]}
    t0 = time.perf_counter()
    coef, val = gen._eval_expr(node)
    elapsed = time.perf_counter() - t0
    if body == "numeric":
        assert val == float(n * (n + 1) + n)
    elif body == "columns":
        assert len(coef) == n
    else:
        assert len(val) == 8 * n + 3  # "(" * n + "0.0" + ") + (t)" * n
    return elapsed


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    sizes = [10 ** e for e in range(4, top + 1)]
    print(f"{'body':8} {'terms':>9} {'seconds':>9} {'us/term':>8} {'time ratio':>10} {'size ratio':>10}")
    for body in BODIES:
        base = None
        for n in sizes:
            t = run(body, n)
            base = base or t
            print(f"{body:8} {n:>9} {t:>9.3f} {t / n * 1e6:>8.2f} {t / base:>10.1f} {n // sizes[0]:>10}")


if __name__ == "__main__":
    main()
