"""Arrays of the model's data read and assigned entry by entry in an execute
block: over ranges and sets of texts, through a row kept in a script variable,
by compound assignment, read back after they change, and arrays given by the
data file and changed by the block. The data the compile hands on is compared
with the same values computed here in Python; a transportation model whose
costs, supplies and demands a block computes is solved and its optimum
compared with CBC's over the data computed here."""
import warnings

import pytest

from support.oracles import cbc_optimum
from support.running import run_script

TAIL = "\ndvar float z in 0..1;\nmaximize z;\n"

P = ["ash", "elm", "oak"]


def _compile(text, data=None):
    from quillon.quillon_core import OPLCompiler

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, code, dd = OPLCompiler().compile_model(text, data, model_name="plan.mod", data_name="plan.dat")
    return code, dd


def _as_lists(v):
    return [_as_lists(x) for x in v] if isinstance(v, (list, tuple)) else v


def _ranges():
    c = [[(i * 7 + j * 13) % 20 + 0.5 for j in range(1, 5)] for i in range(1, 4)]
    for i in range(3):  # c[i][j] += c[i][j - 1] for j >= 2
        for j in range(1, 4):
            c[i][j] += c[i][j - 1]
    n = [[i * j - 3 for j in range(0, 3)] for i in range(2, 5)]
    return {"c": c, "n": n}


def _texts():
    w = [[len(p) * (m + 1) for m in range(2)] for p in P]
    for k in range(3):  # rows kept in a variable, each entry doubled and one more
        w[k] = [2 * x + 1 for x in w[k]]
    s = [p + str(w[k][1]) for k, p in enumerate(P)]
    return {"w": w, "s": s}


def _given():
    d = [[10, 20, 30], [40, 50, 60]]
    e = [[d[i][j] * 2 - (i + 1) for j in range(3)] for i in range(2)]
    return {"d": [[x + 1 for x in row] for row in d], "e": e}


def _three():
    t = [[[100 * i + 10 * j + k for k in range(1, 3)] for j in range(1, 3)] for i in range(1, 3)]
    t[1][0][0] += 1000
    t[1][1][0] = t[1][0][0] + t[0][1][1]
    return {"t": t}


CASES = [
    ("ranges", """range I = 1..3; range J = 1..4;
float c[I][J];
int n[2..4][0..2];
execute {
  for (var i in I) for (var j in J) c[i][j] = (i * 7 + j * 13) % 20 + 0.5;
  for (i in I) for (j = 2; j <= 4; j++) c[i][j] += c[i][j - 1];
  for (var a = 2; a <= 4; a++) for (var b = 0; b <= 2; b++) n[a][b] = a * b - 3;
}
""", None, _ranges),
    ("texts", """{string} P = {"ash", "elm", "oak"};
range M = 1..2;
int w[P][M];
string s[P];
execute {
  for (var p in P) for (var m in M) w[p][m] = p.length * m;
  for (p in P) { var row = w[p]; for (m in M) row[m] = row[m] * 2 + 1; }
  for (p in P) s[p] = p + w[p][2];
}
""", None, _texts),
    ("data-file", """range R = 1..2; range K = 1..3;
int d[R][K] = ...;
int e[R][K];
execute {
  for (var i in R) for (var k in K) e[i][k] = d[i][k] * 2 - i;
  for (i in R) for (k in K) d[i][k]++;
}
""", "d = [[10 20 30] [40 50 60]];", _given),
    ("three-dimensions", """range A = 1..2;
int t[A][A][A];
execute {
  for (var i in A) for (var j in A) for (var k in A) t[i][j][k] = 100 * i + 10 * j + k;
  var plane = t[2];
  plane[1][1] += 1000;
  plane[2][1] = plane[1][1] + t[1][2][2];
}
""", None, _three),
]


@pytest.mark.parametrize("text, data, reference", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_a_block_fills_and_changes_arrays_entry_by_entry(text, data, reference):
    _, dd = _compile(text + TAIL, data)
    for name, expected in reference().items():
        assert _as_lists(dd[name]) == expected, name


EXEC2D = """int nS = ...; int nD = ...;
range Src = 1..nS; range Dst = 1..nD;
float cost[Src][Dst];
float supply[Src];
float demand[Dst];
execute {
  for (var i in Src) {
    supply[i] = 30 * nD / nS + i % 7;
    for (var j in Dst) cost[i][j] = 1 + (i * 7 + j * 13) % 20;
  }
  for (var j in Dst) demand[j] = 10 + (j * 3) % 31;
}
dvar float+ x[Src][Dst];
minimize sum(i in Src, j in Dst) cost[i][j] * x[i][j];
subject to {
  forall(i in Src) sum(j in Dst) x[i][j] <= supply[i];
  forall(j in Dst) sum(i in Src) x[i][j] >= demand[j];
}
"""


@pytest.mark.parametrize("ns, nd", [(4, 7), (9, 5)])
def test_a_transportation_model_over_costs_a_block_computes_solves_to_cbcs_optimum(ns, nd):
    code, _ = _compile(EXEC2D, f"nS = {ns}; nD = {nd};")
    res = run_script(code)
    supply = {i: 30 * nd / ns + i % 7 for i in range(1, ns + 1)}
    demand = {j: 10 + (j * 3) % 31 for j in range(1, nd + 1)}
    cost = {(i, j): 1 + (i * 7 + j * 13) % 20 for i in supply for j in demand}

    def build(prob, pulp):
        x = {k: pulp.LpVariable(f"x_{k[0]}_{k[1]}", 0) for k in cost}
        prob += pulp.lpSum(cost[k] * x[k] for k in cost)
        for i in supply:
            prob += pulp.lpSum(x[i, j] for j in demand) <= supply[i]
        for j in demand:
            prob += pulp.lpSum(x[i, j] for i in supply) >= demand[j]

    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(cbc_optimum(build, "min"), abs=1e-6)
