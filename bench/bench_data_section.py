"""Benchmark: the data phase on data dictionaries of growing size.

Runs _generate_data_declarations on models whose data holds N values
(a 1-D list over a set, a 2-D list over two sets normalised into rows, and
many scalar entries) for N = 10^4 .. 10^6, and prints the time per value
relative to the smallest size. Linear cost shows as ratios near 1.

    PYTHONPATH=. .venv/bin/python bench/bench_data_section.py
"""
import time

from quillon.tamsworth import SciPyCSCCodeGenerator


def make_model(n):
    side = int((n // 2) ** 0.5)
    decls = [
        {'type': 'parameter_external_indexed', 'name': 'p', 'dimensions': [{'type': 'named_set_dimension', 'name': 'S'}]},
        {'type': 'parameter_external_indexed', 'name': 'q', 'dimensions': [
            {'type': 'named_set_dimension', 'name': 'A'}, {'type': 'named_set_dimension', 'name': 'B'}]},
    ]
    n1 = n // 4
    data = {
        'S': [f's{i}' for i in range(n1)],
        'p': [i * 0.5 for i in range(n1)],
        'A': list(range(side)), 'B': [f'b{j}' for j in range(side)],
        'q': [[float(i * side + j) for j in range(side)] for i in range(side)],
    }
    for k in range(n // 4):
        data[f'k{k}'] = k + 0.25
    return {'declarations': decls, 'objective': {'type': 'minimize', 'expression': {'type': 'number', 'value': 0}},
            'constraints': []}, data


def run(n):
    ast, data = make_model(n)
    gen = SciPyCSCCodeGenerator(ast, data)
    if not hasattr(SciPyCSCCodeGenerator, '_add_code_line'):
        gen._add_code_line = lambda line: gen.scipy_code_lines.append(line)
    t0 = time.perf_counter()
    gen._generate_data_declarations(gen.data_dict)
    dt = time.perf_counter() - t0
    chars = sum(len(x) for x in gen.scipy_code_lines)
    return dt, chars


def main():
    base = None
    print(f"{'values':>10} {'seconds':>9} {'script chars':>13} {'per value vs 10^4':>18}")
    for n in (10 ** 4, 10 ** 5, 10 ** 6):
        dt, chars = min((run(n) for _ in range(3 if n < 10 ** 6 else 1)), key=lambda r: r[0])
        per = dt / n
        base = base or per
        print(f'{n:>10} {dt:>9.3f} {chars:>13} {per / base:>18.2f}')


if __name__ == '__main__':
    main()
