"""A MIP solved again and again by a `main` block, its bounds, sides and
coefficients changed between the solves: each later solve runs on the model
HiGHS keeps, changed in place, and answers as the closing block does. Every
answer is compared with a fresh solve of the changed model (the same model
written with the changed values as its data) and with enumeration of the
integer points (the continuous column's best value for each, in closed form)."""
from itertools import product

import pytest

from quillon import _solve

# three integer columns and two continuous ones, polished at the fixed integers; `cap` a `<=` constraint (without
# x[3] at first), `mix` a `>=` one, `bal` an equality
BASE = {"lo1": 0, "hi1": 6, "lo3": 0, "cap": 14, "a2": 3, "a3": 0, "need": 1, "total": 12}

FRESH = """
float lo1 = ...; float hi1 = ...; float lo3 = ...; float cap = ...; float a2 = ...; float a3 = ...; float need = ...;
float total = ...;
range I = 1..3;
float c[I] = [5, 4, 3];
dvar int x[I] in 0..6;
dvar float+ y in 0..10;
dvar float+ s in 0..20;
maximize sum(i in I) c[i] * x[i] + 2 * y;
subject to {
  x[1] >= lo1;
  x[1] <= hi1;
  x[3] >= lo3;
  cap: 2 * x[1] + a2 * x[2] + a3 * x[3] + y <= cap;
  mix: x[1] + x[2] + x[3] - y >= need;
  bal: x[1] + x[2] + x[3] + s == total;
}
"""

KEPT = """
range I = 1..3;
float c[I] = [5, 4, 3];
dvar int x[I] in 0..6;
dvar float+ y in 0..10;
dvar float+ s in 0..20;
maximize sum(i in I) c[i] * x[i] + 2 * y;
subject to {
  cap: 2 * x[1] + 3 * x[2] + y <= 14;
  mix: x[1] + x[2] + x[3] - y >= 1;
  bal: x[1] + x[2] + x[3] + s == 12;
}
main {
  var m = thisOplModel;
  m.generate();
  cplex.solve();
STEPS
}
"""

# each step: the script's changes before a solve, and the model's values after them
STEPS = [
    ("m.x[1].UB = 2;", {"hi1": 2}),
    ("m.cap.UB = 9.5;", {"cap": 9.5}),
    ("m.cap.setCoef(m.x[2], 1);", {"a2": 1}),
    ("m.cap.setCoef(m.x[3], 1);", {"a3": 1}),  # an entry the row did not hold
    ("m.bal.setBounds(5, 5);", {"total": 5}),
    ("m.mix.LB = 3;", {"need": 3}),
    ("m.x[3].LB = 2;", {"lo3": 2}),
    ("m.mix.LB = 40;", {"need": 40}),  # no point: infeasible
    ("m.mix.LB = 2; m.x[1].UB = 6;", {"need": 2, "hi1": 6}),  # feasible again
    ("m.cap.setCoef(m.x[2], 3.5); m.cap.UB = 14; m.x[3].LB = 0; m.bal.LB = 12; m.bal.UB = 12;",
     {"a2": 3.5, "cap": 14, "lo3": 0, "total": 12}),
    ("m.x[1].LB = 1; m.x[1].UB = 1;", {"lo1": 1, "hi1": 1}),
]


def states():
    state = dict(BASE)
    out = [dict(state)]
    for _, change in STEPS:
        state.update(change)
        out.append(dict(state))
    return out


def y_best(state, x):
    """The continuous column y's largest feasible value for the integer point `x`, or None where no values of
    the continuous columns y and s (s = total - sum(x), in 0..20) are feasible."""
    if not 0 <= state["total"] - sum(x) <= 20:
        return None
    used = 2 * x[0] + state["a2"] * x[1] + state["a3"] * x[2]
    high = min(10.0, state["cap"] - used, sum(x) - state["need"])
    return None if high < -1e-9 else max(high, 0.0)


def enumerated(state):
    """(status, optimum) by enumeration of the integer points."""
    ranges = [range(int(state["lo1"]), int(state["hi1"]) + 1), range(0, 7), range(int(state["lo3"]), 7)]
    best = None
    for x in product(*ranges):
        y = y_best(state, x)
        if y is not None:
            value = 5 * x[0] + 4 * x[1] + 3 * x[2] + 2 * y
            best = value if best is None else max(best, value)
    return ("INFEASIBLE", None) if best is None else ("OPTIMAL", best)


def fresh(state):
    res = _solve.solve_texts(FRESH, "".join(f"{k} = {v};\n" for k, v in state.items()))
    return res["status"], res["objective_value"]


def on_kept(solve):
    return "kept model" in ((solve.get("stats") or {}).get("message") or solve.get("message") or "")


@pytest.mark.conformance("script-main-constraints-change")
def test_a_loop_of_mip_solves_changes_bounds_sides_and_coefficients_in_place(tmp_path):
    script = "\n".join(f"  {js}\n  cplex.solve();" for js, _ in STEPS)
    (tmp_path / "m.mod").write_text(KEPT.replace("STEPS", script))
    res = _solve.run_main(str(tmp_path / "m.mod"), [], write=lambda text: None)
    solves = res["solves"]
    assert len(solves) == len(STEPS) + 1
    for k, (solve, state) in enumerate(zip(solves, states())):
        want = enumerated(state)
        assert (solve["status"], solve["objective_value"]) == pytest.approx(want), (k, state)
        assert fresh(state) == pytest.approx(want), (k, state)
        if want[0] != "OPTIMAL":
            continue
        # the point reported is the model's: integers, within the changed bounds and rows, worth the optimum
        got = solve["solution"]
        x = [got["x_1"], got["x_2"], got["x_3"]]
        assert all(v == int(v) for v in x) and state["lo1"] <= x[0] <= state["hi1"] and x[2] >= state["lo3"]
        assert 2 * x[0] + state["a2"] * x[1] + state["a3"] * x[2] + got["y"] <= state["cap"] + 1e-6
        assert sum(x) - got["y"] >= state["need"] - 1e-6
        assert sum(x) + got["s"] == pytest.approx(state["total"]) and 0 <= got["s"] <= 20
        assert 5 * x[0] + 4 * x[1] + 3 * x[2] + 2 * got["y"] == pytest.approx(want[1])
        assert solve["best_bound"] == pytest.approx(want[1]) and solve["gap"] == pytest.approx(0.0, abs=1e-9)
    # every solve after the first ran on the kept model, the infeasible one and those after it included
    assert [on_kept(s) for s in solves] == [False] + [True] * len(STEPS)


# a 0-1 knapsack of three weight rows over 14 items (2**14 points to enumerate)
KNAPSACK = """
int n = 14; range J = 1..n; range R = 1..3;
float w[i in R][j in J] = ((i * 37 + j * 91) mod 97) + 5;
float p[j in J] = ((j * 53) mod 89) + 10;
dvar boolean x[J];
maximize sum(j in J) p[j] * x[j];
subject to { forall(i in R) cap: sum(j in J) w[i][j] * x[j] <= 300; }
main {
  var m = thisOplModel;
  m.generate();
  cplex.solve();
  cplex.tilim = 0;
  m.cap[1].UB = 340;
  cplex.solve();
  cplex.tilim = 1e6;
  m.cap[2].UB = 250;
  cplex.solve();
}
"""


def knapsack(caps):
    """(optimum, weights, profits) of the knapsack with the rows' sides `caps`, by enumeration."""
    import numpy as np

    J, R = np.arange(1, 15), np.arange(1, 4)
    w = ((R[:, None] * 37 + J[None, :] * 91) % 97 + 5).astype(float)
    p = ((J * 53) % 89 + 10).astype(float)
    points = ((np.arange(2 ** 14)[:, None] >> np.arange(14)[None, :]) & 1).astype(float)
    fits = np.all(points @ w.T <= np.asarray(caps, dtype=float), axis=1)
    return float((points[fits] @ p).max()), w, p


@pytest.mark.conformance("script-main-settings")
def test_a_time_limit_in_the_loop_stops_at_the_kept_start_and_the_next_solve_is_optimal(tmp_path):
    import numpy as np

    (tmp_path / "m.mod").write_text(KNAPSACK)
    solves = _solve.run_main(str(tmp_path / "m.mod"), [], write=lambda text: None)["solves"]
    assert [s["status"] for s in solves] == ["OPTIMAL", "TIME_LIMIT", "OPTIMAL"]
    assert [on_kept(s) for s in solves] == [False, True, True]
    first, _, _ = knapsack([300, 300, 300])
    assert solves[0]["objective_value"] == first
    # no time to search: the answer is the start the kept model was given, the last point (still feasible under
    # the loosened row), checked and reported with the limit's status; the model's optimum is no worse
    limited, w, p = knapsack([340, 300, 300])
    stopped = solves[1]
    x = np.array([stopped["solution"][f"x_{j}"] for j in range(1, 15)])
    assert set(x) <= {0.0, 1.0} and np.all(w @ x <= [340, 300, 300])
    assert stopped["objective_value"] == float(p @ x) == first <= limited
    last, _, _ = knapsack([340, 250, 300])
    assert solves[2]["objective_value"] == last
    fresh_text = KNAPSACK[:KNAPSACK.index("main {")].replace(
        "forall(i in R) cap: sum(j in J) w[i][j] * x[j] <= 300;",
        "forall(i in R) cap: sum(j in J) w[i][j] * x[j] <= (i == 1 ? 340 : i == 2 ? 250 : 300);")
    assert _solve.solve_texts(fresh_text)["objective_value"] == last
