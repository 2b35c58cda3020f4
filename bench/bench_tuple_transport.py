"""Benchmark: the transportation model from OPL text, 2-D form against tuple form.

The same transportation problem (m plants, k markets, every route open) is
written three ways:

  - 2-D form: `range Src`, `range Dst`, `float cost[Src][Dst]`, rows
    `sum(j in Dst) x[i][j] <= supply[i]` and `sum(i in Src) x[i][j] >= demand[j]`;
  - tuple form, as examples/transport.mod writes it: string plants and markets,
    a set of route tuples, rows `sum(r in Routes: r.plant == p) ship[r]` and
    `sum(<p, mk, c> in Routes: mk == m) ship[<p, mk, c>]`;
  - pattern form: the same tuples, the row's index named in the pattern itself,
    `sum(<p, mk, c> in Routes) ship[<p, mk, c>]` under `forall(p in Plants)`.

For 10^3, 10^4 and 10^5 arcs it measures, fastest of --repeat runs in this
process: the front end with the generator (`compile_model`, OPL text to the
script) and the whole solve (`quillon.solve` on the files: front end,
generator, the script's compile and HiGHS). It prints the tuple form's time as
a multiple of the 2-D form's and checks that both reach the same optimum.

    PYTHONPATH=. .venv/bin/python bench/bench_tuple_transport.py [--sizes 1000,10000,100000] [--repeat 3]
"""
import argparse
import os
import random
import tempfile
import time

from quillon import _frontend
from quillon._solve import solve

MOD_2D = """
int m = ...; int k = ...;
range Src = 1..m; range Dst = 1..k;
float supply[Src] = ...; float demand[Dst] = ...;
float cost[Src][Dst] = ...;
dvar float+ x[Src][Dst];
minimize sum(i in Src, j in Dst) cost[i][j] * x[i][j];
subject to {
  forall(i in Src) sum(j in Dst) x[i][j] <= supply[i];
  forall(j in Dst) sum(i in Src) x[i][j] >= demand[j];
}
"""

MOD_TUPLE = """
{string} Plants = ...; {string} Markets = ...;
float supply[Plants] = ...; float demand[Markets] = ...;
tuple Route { string plant; string market; float cost; }
{Route} Routes = ...;
dvar float+ ship[Routes];
minimize sum(r in Routes) r.cost * ship[r];
subject to {
  forall(p in Plants) sum(r in Routes: r.plant == p) ship[r] <= supply[p];
  forall(m in Markets) sum(<p, mk, c> in Routes: mk == m) ship[<p, mk, c>] >= demand[m];
}
"""


MOD_PATTERN = """
{string} Plants = ...; {string} Markets = ...;
float supply[Plants] = ...; float demand[Markets] = ...;
tuple Route { string plant; string market; float cost; }
{Route} Routes = ...;
dvar float+ ship[Routes];
minimize sum(r in Routes) r.cost * ship[r];
subject to {
  forall(p in Plants) sum(<p, mk, c> in Routes) ship[<p, mk, c>] <= supply[p];
  forall(m in Markets) sum(<p, m, c> in Routes) ship[<p, m, c>] >= demand[m];
}
"""


def instance(arcs, seed=1):
    m = max(2, int(round(arcs ** 0.5)))
    k = max(2, arcs // m)
    rnd = random.Random(seed)
    demand = [rnd.randint(10, 40) for _ in range(k)]
    supply = [rnd.randint(50, 100) for _ in range(m)]
    scale = max(1.0, sum(demand) / sum(supply) * 1.1)
    supply = [round(s * scale, 3) for s in supply]
    cost = [[float(rnd.randint(1, 20)) for _ in range(k)] for _ in range(m)]
    return m, k, supply, demand, cost


def dat_2d(m, k, supply, demand, cost):
    rows = ",\n".join("[" + " ".join(repr(c) for c in row) + "]" for row in cost)
    return (f"m = {m}; k = {k};\nsupply = [{' '.join(map(repr, supply))}];\n"
            f"demand = [{' '.join(map(repr, demand))}];\ncost = [{rows}];\n")


def dat_tuple(m, k, supply, demand, cost):
    plants = [f"P{i}" for i in range(m)]
    markets = [f"M{j}" for j in range(k)]
    routes = ",\n".join(f"<{plants[i]} {markets[j]} {cost[i][j]!r}>" for i in range(m) for j in range(k))
    return (f"Plants = {{{' '.join(plants)}}};\nMarkets = {{{' '.join(markets)}}};\n"
            f"supply = [{' '.join(map(repr, supply))}];\ndemand = [{' '.join(map(repr, demand))}];\n"
            f"Routes = {{{routes}}};\n")


def fastest(fn, repeat):
    best, out = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"{'arcs':>8} {'form':>7} {'compile_model s':>16} {'solve s':>9} {'script MB':>10} {'objective':>14}")
    with tempfile.TemporaryDirectory() as tmp:
        for arcs in (int(s) for s in args.sizes.split(",")):
            inst = instance(arcs)
            res = {}
            for form, mod, dat in (("2-D", MOD_2D, dat_2d(*inst)), ("tuple", MOD_TUPLE, dat_tuple(*inst)),
                                   ("pattern", MOD_PATTERN, dat_tuple(*inst))):
                mp, dp = os.path.join(tmp, f"{form}.mod"), os.path.join(tmp, f"{form}.dat")
                with open(mp, "w") as f:
                    f.write(mod)
                with open(dp, "w") as f:
                    f.write(dat)
                t_gen, (_, code, _) = fastest(lambda: _frontend.compile_model(mod, dat), args.repeat)
                t_solve, out = fastest(lambda: solve(mp, dp), args.repeat)
                obj = out.get("objective_value") if isinstance(out, dict) else None
                res[form] = (t_gen, t_solve, obj)
                print(f"{arcs:>8} {form:>7} {t_gen:>16.3f} {t_solve:>9.3f} {len(code) / 1e6:>10.2f} {obj!s:>14}")
            g2, s2, o2 = res["2-D"]
            for form in ("tuple", "pattern"):
                gt, st, ot = res[form]
                same = o2 is not None and ot is not None and abs(o2 - ot) <= 1e-6 * max(1.0, abs(o2))
                print(f"{arcs:>8} {form[:3] + '/2-D':>7} {gt / g2:>15.2f}x {st / s2:>8.2f}x {'':>10} "
                      f"{'same optimum' if same else 'OPTIMA DIFFER'}")


if __name__ == "__main__":
    main()
