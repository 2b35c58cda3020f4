"""Post-processing: data declared after the model that reads decision values (decision variables, decision
expressions, data computed from them) is evaluated after a solve that found a point, at that point, in text
order, with every rule of data; the execute blocks after the model, a main block's `postProcess()` and the
SheetWrite statements see those values, and the results carry them as "post_data". Without a point the
post-processing does not run. Each value here is computed again in Python from the returned solution, and each
optimum is checked against SciPy's linprog/milp or an enumeration. Also the script objects a post-processing
or main block reads: cplex.status and its codes, the engine's settings with their defaults, cp.param, cp.info."""
import itertools

import numpy as np
import openpyxl
import pytest
from scipy.optimize import Bounds, LinearConstraint, linprog, milp

from quillon import _solve
from quillon.quillon_core import OPLSyntaxError
from tests.support.cli import run_quillon

PROFIT = {"a": 5.0, "b": 4.0, "c": 3.0}
USE = {"a": [2, 1], "b": [1, 2], "c": [1, 1]}  # per resource r1, r2
CAP = [8, 7]

PRODUCTION = """
{string} P = {"a", "b", "c"};
{string} R = {"r1", "r2"};
float profit[P] = [5, 4, 3];
float use[P][R] = [[2, 1], [1, 2], [1, 1]];
float cap[R] = [8, 7];
dvar KIND x[P] in 0..3;
dexpr float revenue = sum(p in P) profit[p] * x[p];
maximize revenue;
subject to { forall(r in R) sum(p in P) use[p][r] * x[p] <= cap[r]; }
tuple Line { string product; float amount; float earned; }
{Line} lines = {<p, x[p], profit[p] * x[p]> | p in P};
float used[r in R] = sum(p in P) use[p][r] * x[p];
{string} chosen = {p | p in P : x[p] >= 0.5};
float share[p in P] = profit[p] * x[p] / revenue;
float total = sum(l in lines) l.earned;
int many = card(chosen);
execute REPORT {
  writeln(revenue, " ", total, " ", many);
  for (var r in R) writeln(r, " ", used[r]);
  writeln(chosen);
}
"""


def _reference(integral):
    c = -np.array([PROFIT[p] for p in "abc"])
    a = np.array([[USE[p][r] for p in "abc"] for r in range(2)])
    if integral:
        res = milp(c, constraints=LinearConstraint(a, -np.inf, CAP), integrality=np.ones(3), bounds=Bounds(0, 3))
    else:
        res = linprog(c, A_ub=a, b_ub=CAP, bounds=[(0, 3)] * 3, method="highs")
    return -res.fun


@pytest.mark.conformance("post-processing-declarations")
@pytest.mark.parametrize("kind", ["float+", "int+"])
def test_post_processing_declarations_are_the_values_at_the_point(tmp_path, capfd, kind):
    (tmp_path / "m.mod").write_text(PRODUCTION.replace("KIND", kind))
    res = _solve.solve(str(tmp_path / "m.mod"))
    assert res["status"] == "OPTIMAL" and res["objective_value"] == pytest.approx(_reference(kind == "int+"))
    x = {p: res["solution"][f"x_{p}"] for p in "abc"}
    revenue = sum(PROFIT[p] * x[p] for p in "abc")
    used = {r: sum(USE[p][k] * x[p] for p in "abc") for k, r in enumerate(["r1", "r2"])}
    chosen = [p for p in "abc" if x[p] >= 0.5]
    data = res["post_data"]
    assert list(data) == ["lines", "used", "chosen", "share", "total", "many"]  # in text order
    assert data["lines"] == [{"product": p, "amount": pytest.approx(x[p]), "earned": pytest.approx(PROFIT[p] * x[p])}
                             for p in "abc"]
    assert data["used"] == pytest.approx(used)
    assert data["chosen"] == chosen
    assert data["share"] == pytest.approx({p: PROFIT[p] * x[p] / revenue for p in "abc"})
    assert data["total"] == pytest.approx(revenue) and data["many"] == len(chosen)
    if kind == "int+":  # an integer decision's value is an int
        assert all(type(line["amount"]) is int for line in data["lines"])
    printed = capfd.readouterr().out.splitlines()
    assert [float(v) for v in printed[0].split()] == pytest.approx([revenue, revenue, len(chosen)])
    assert {line.split()[0]: float(line.split()[1]) for line in printed[1:3]} == pytest.approx(used)
    assert printed[3] == "{" + " ".join(f'"{p}"' for p in chosen) + "}"


FORMS = "range P = 1..2;\ndvar float+ x[P] in 0..3;\nmaximize x[1] + 2*x[2];\nsubject to { x[1] + x[2] <= 4; }\n"


@pytest.mark.parametrize("decl, value", [
    ("float v[1..2] = [x[1], x[2]];", lambda x: {"1": x[1], "2": x[2]}),          # an array literal
    ("float v[P] = [p : x[p] | p in P];", lambda x: {"1": x[1], "2": x[2]}),     # a comprehension
    ("float v = max(p in P) x[p];", lambda x: max(x.values())),                  # an aggregate
    ('string v = x[1] > 1 ? "big" : "small";', lambda x: "big" if x[1] > 1 else "small"),
    ("int v = sum(p in P) (x[p] >= 1);", lambda x: sum(x[p] >= 1 for p in (1, 2))),
])
def test_forms_of_post_processing_declarations(decl, value):
    res = _solve.solve_texts(FORMS + decl + "\n")
    ref = linprog([-1, -2], A_ub=[[1, 1]], b_ub=[4], bounds=[(0, 3)] * 2, method="highs")
    assert res["objective_value"] == pytest.approx(-ref.fun)
    x = {p: res["solution"][f"x_{p}"] for p in (1, 2)}
    assert res["post_data"] == {"v": pytest.approx(value(x)) if not isinstance(value(x), str) else value(x)}


def _upto(v):
    return range(1, round(v) + 1)


@pytest.mark.conformance("post-processing-dimensions")
@pytest.mark.parametrize("decl, value", [
    # dimensions read at the point: their size is the decisions' values
    ("int v[k in 1..ftoi(round(x[2]))] = 2 * k;", lambda x: {str(k): 2 * k for k in _upto(x[2])}),
    ("int v[k in 1..ftoi(round(x[2]))][j in 1..ftoi(round(x[1]))] = 10 * k + j;",
     lambda x: {str(k): {str(j): 10 * k + j for j in _upto(x[1])} for k in _upto(x[2])}),
    ("range v = 1..ftoi(round(x[2]));", lambda x: list(_upto(x[2]))),
], ids=["array", "two-dimensions", "range"])
def test_post_processing_dimensions_read_the_point(decl, value):
    res = _solve.solve_texts(FORMS + decl + "\n")
    ref = linprog([-1, -2], A_ub=[[1, 1]], b_ub=[4], bounds=[(0, 3)] * 2, method="highs")
    assert res["objective_value"] == pytest.approx(-ref.fun)
    x = {p: res["solution"][f"x_{p}"] for p in (1, 2)}
    assert res["post_data"] == {"v": value(x)}


GAS = """dvar float+ Gas; dvar float+ Chloride;
maximize 40*Gas + 50*Chloride;
subject to { Gas + Chloride <= 50; 3*Gas + 4*Chloride <= 180; Chloride <= 40; }
tuple SolutionT { float Gas; float Chloride; };
{SolutionT} Solution = {<Gas, Chloride>};
"""


def test_the_command_and_the_library_post_process_a_set_of_tuples(tmp_path):
    ref = linprog([-40, -50], A_ub=[[1, 1], [3, 4], [0, 1]], b_ub=[50, 180, 40], method="highs")
    (tmp_path / "m.mod").write_text(GAS + "execute { writeln(Solution); }\n")
    done = run_quillon("solve", "m.mod", "--out", "text", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["{<%g %g>}" % tuple(ref.x), "status: OPTIMAL", "objective: %g" % -ref.fun]
    # solve_texts as `solve`; a model whose only post-processing is a declaration runs it as well
    res = _solve.solve_texts(GAS, model_name=str(tmp_path / "n.mod"))
    assert res["objective_value"] == pytest.approx(-ref.fun)
    assert res["post_data"] == {"Solution": [{"Gas": pytest.approx(ref.x[0]), "Chloride": pytest.approx(ref.x[1])}]}


def test_a_post_processing_declaration_read_by_the_model_is_refused_at_the_read(tmp_path):
    (tmp_path / "m.mod").write_text("dvar float+ x;\nmaximize x;\nfloat y = x;\nsubject to { x <= 3; x <= y; }\n")
    with pytest.raises(OPLSyntaxError) as e:
        _solve.solve(str(tmp_path / "m.mod"))
    assert (e.value.lineno, e.value.offset) == (4, 27)
    assert "'y' reads decision-variable values and cannot be used in the model" in str(e.value)


def test_without_a_point_post_processing_does_not_run(tmp_path, capfd):
    (tmp_path / "m.mod").write_text("dvar float+ x;\nmaximize x;\nsubject to { x <= 2; x >= 3; }\n"
                                    "float y = 2 * x;\nexecute { writeln(\"ran \", y); }\n")
    res = _solve.solve(str(tmp_path / "m.mod"))
    assert res["status"] == "INFEASIBLE" and res.get("solution") is None
    assert res["post_processing"] == "not run: the solve found no solution"
    assert not res.get("post_data") and res["printed"] == "" and capfd.readouterr().out == ""


def test_sheet_write_of_a_post_processing_array(tmp_path):
    wb = openpyxl.Workbook()
    wb.active.title = "Out"
    wb.save(tmp_path / "out.xlsx")
    (tmp_path / "m.mod").write_text(PRODUCTION.replace("KIND", "float+"))
    (tmp_path / "m.dat").write_text('SheetConnection book("out.xlsx");\nused to SheetWrite(book, "Out!A1:B1");\n'
                                    'share to SheetWrite(book, "Out!A2:C2");\n')
    res = _solve.solve(str(tmp_path / "m.mod"), str(tmp_path / "m.dat"))
    x = {p: res["solution"][f"x_{p}"] for p in "abc"}
    revenue = sum(PROFIT[p] * x[p] for p in "abc")
    sheet = openpyxl.load_workbook(tmp_path / "out.xlsx")["Out"]
    assert [sheet.cell(row=1, column=k).value for k in (1, 2)] == pytest.approx(
        [sum(USE[p][k] * x[p] for p in "abc") for k in range(2)])
    assert [sheet.cell(row=2, column=k + 1).value for k in range(3)] == pytest.approx(
        [PROFIT[p] * x[p] / revenue for p in "abc"])


SUB = """int cap = ...;
int best = -1;
dvar int+ x[1..2] in 0..5;
dexpr int score = 2 * x[1] + 3 * x[2];
maximize score;
subject to { x[1] + 2 * x[2] <= cap; }
int second = x[2];
int twice = 2 * score;
execute { writeln("cap ", cap, " second ", second, " twice ", twice, " best ", best); }
"""

LOOP = """int best = 99;
int second = 7;
main {
  var def = new IloOplModelDefinition(new IloOplModelSource("sub.mod"));
  for (var cap = 3; cap <= 5; cap++) {
    var data = new IloOplDataElements();
    data.cap = cap;
    var m = new IloOplModel(def, cplex);
    m.addDataSource(data);
    m.generate();
    if (cplex.solve()) m.postProcess();
    m.end();
  }
  writeln("main ", thisOplModel.second);
}
"""


def test_a_sub_model_post_processes_its_own_declarations_in_a_main_loop(tmp_path):
    (tmp_path / "sub.mod").write_text(SUB)
    (tmp_path / "main.mod").write_text(LOOP)
    printed = []
    res = _solve.run_main(str(tmp_path / "main.mod"), [], write=printed.append)
    lines = "".join(printed).splitlines()
    assert len(res["solves"]) == 3 and lines[-1] == "main 7"
    for cap, solve, line in zip((3, 4, 5), res["solves"], lines):
        # the optimum by enumeration; the post-processing reads the solve's own point
        best = max(2 * a + 3 * b for a, b in itertools.product(range(6), repeat=2) if a + 2 * b <= cap)
        # the run reads the main model's text for its user's names: the sub-model's columns are set apart
        x2 = {**solve.get("helper_columns", {}), **solve["solution"]}["x_2"]
        assert solve["objective_value"] == pytest.approx(best)
        assert solve["post_data"] == {"second": x2, "twice": 2 * best}
        assert line == f"cap {cap} second {x2:g} twice {2 * best} best -1"


SCHEDULE = """using CP;
int d[1..3] = [3, 2, 4];
int due[1..3] = [4, 9, 8];
dvar interval t[i in 1..3] size d[i];
minimize sum(i in 1..3) maxl(endOf(t[i]) - due[i], 0);
subject to { noOverlap(t); }
int ends[i in 1..3] = t[i].end;
tuple Slot { int task; int s; int e; }
{Slot} slots = {<i, t[i].start, t[i].end> | i in 1..3};
int span = max(i in 1..3) t[i].end;
execute {
  for (var i = 1; i <= 3; i++) writeln(i, " ", t[i].start, " ", t[i].end, " ", t[i].size, " ", t[i].present);
  writeln(span);
}
"""


def test_a_cp_schedule_is_post_processed_after_its_solve(tmp_path, capfd):
    (tmp_path / "m.mod").write_text(SCHEDULE)
    res = _solve.solve(str(tmp_path / "m.mod"))
    d, due = [3, 2, 4], [4, 9, 8]

    def tardiness(order):  # the tasks back to back in that order (waiting never helps)
        end, late = 0, 0
        for i in order:
            end += d[i]
            late += max(end - due[i], 0)
        return late

    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == min(tardiness(o) for o in itertools.permutations(range(3)))
    sol = res["solution"]
    start = {i: int(sol[f"t_{i}.start"]) for i in (1, 2, 3)}
    end = {i: int(sol[f"t_{i}.end"]) for i in (1, 2, 3)}
    assert res["post_data"]["ends"] == {str(i): end[i] for i in (1, 2, 3)}
    assert res["post_data"]["slots"] == [{"task": i, "s": start[i], "e": end[i]} for i in (1, 2, 3)]
    assert res["post_data"]["span"] == max(end.values())
    printed = capfd.readouterr().out.splitlines()
    assert printed == [f"{i} {start[i]} {end[i]} {d[i - 1]} 1" for i in (1, 2, 3)] + [str(max(end.values()))]


def test_a_cp_models_decision_expression_is_read_after_its_solve(tmp_path, capfd):
    (tmp_path / "m.mod").write_text("using CP;\ndvar int x[1..3] in 0..4;\ndexpr int tot = x[1] + x[2] + x[3];\n"
                                    "maximize 3*x[1] + 2*x[2] + x[3];\nsubject to { tot <= 7; allDifferent(x); }\n"
                                    "int twice = 2 * tot;\nexecute { writeln(tot, \" \", twice); }\n")
    res = _solve.solve(str(tmp_path / "m.mod"))
    best = max(3 * a + 2 * b + c for a, b, c in itertools.product(range(5), repeat=3)
               if a + b + c <= 7 and len({a, b, c}) == 3)
    tot = sum(res["solution"][f"x_{i}"] for i in (1, 2, 3))
    assert res["objective_value"] == best and res["post_data"] == {"twice": 2 * tot}
    assert capfd.readouterr().out == f"{tot:g} {2 * tot:g}\n"


STATUS = """dvar KIND x[1..2] in 0..4;
maximize 3 * x[1] + 2 * x[2];
subject to { 2 * x[1] + x[2] <= 7; x[1] + x[2] >= LOW; }
main {
  writeln(cplex.status, " ", cplex.getCplexStatus(), " ", cplex.tilim, " ", cplex.epgap, " ", cplex.threads);
  cplex.tilim = 30;
  thisOplModel.generate();
  var t = cplex.getCplexTime();
  var ok = cplex.solve();
  writeln(ok, " ", cplex.status, " ", cplex.getCplexStatus(), " ", cplex.tilim, " ", cplex.getCplexTime() >= t);
  if (ok) writeln(cplex.getObjValue());
  var n = 0;
  while (cplex.status != 1 && cplex.status != 101 && n < 3) n++;
  writeln(n);
}
"""


@pytest.mark.conformance("script-cplex-status")
@pytest.mark.parametrize("kind, low, code", [("float+", 0, 1), ("int+", 0, 1), ("float+", 9, 3), ("int+", 9, 3)])
def test_cplex_status_codes_and_settings_read_by_a_main_block(tmp_path, kind, low, code):
    (tmp_path / "m.mod").write_text(STATUS.replace("KIND", kind).replace("LOW", str(low)))
    printed = []
    _solve.run_main(str(tmp_path / "m.mod"), [], write=printed.append)
    lines = "".join(printed).splitlines()
    assert lines[0] == "0 0 1e+75 0.0001 0"  # before a solve: no status, the defaults
    assert lines[1] == f"{'true' if code in (1, 101) else 'false'} {code} {code} 30 true"
    if code in (1, 101):
        a = [[2, 1], [-1, -1]]
        if kind == "int+":
            ref = -milp([-3, -2], constraints=LinearConstraint(a, -np.inf, [7, 0]), integrality=np.ones(2),
                        bounds=Bounds(0, 4)).fun
        else:
            ref = -linprog([-3, -2], A_ub=a, b_ub=[7, 0], bounds=[(0, 4)] * 2, method="highs").fun
        assert float(lines[2]) == pytest.approx(ref)
    assert lines[-1] == ("0" if code in (1, 101) else "3")  # the loop reads a number each time


CP_MAIN = """using CP;
dvar int x[1..3] in 0..4;
maximize 3 * x[1] + 2 * x[2] + x[3];
subject to { x[1] + x[2] + x[3] <= 7; allDifferent(x); }
main {
  writeln(cp.param.TimeLimit, " ", cp.param.RelativeOptimalityTolerance, " ", cp.param.Workers);
  cp.param.TimeLimit = 20;
  cp.param.Workers = 1;
  cp.param.RandomSeed = 3;
  cp.param.SearchType = 24;
  cp.param.SearchType = 25;
  writeln(cp.param.TimeLimit, " ", cp.param.SearchType);
  thisOplModel.generate();
  if (cp.solve())
    writeln(cp.getObjValue(), " ", typeof cp.info.SolveTime, " ", cp.info.SolveTime >= 0, " ",
            typeof cp.info.NumberOfBranches, " ", typeof cp.info.NumberOfFails, " ", cp.info.NumberOfSolutions);
}
"""


@pytest.mark.conformance("script-cp-param-info")
def test_cp_param_and_cp_info_in_a_main_block(tmp_path):
    (tmp_path / "m.mod").write_text(CP_MAIN)
    printed = []
    with pytest.warns(UserWarning, match=r"m.mod:10:3: CP settings ignored \(no CP-SAT counterpart\): cp.param.SearchType") as w:
        _solve.run_main(str(tmp_path / "m.mod"), [], write=printed.append)
    assert len([x for x in w if "SearchType" in str(x.message)]) == 1  # told once
    best = max(3 * a + 2 * b + c for a, b, c in itertools.product(range(5), repeat=3)
               if a + b + c <= 7 and len({a, b, c}) == 3)
    assert "".join(printed).splitlines() == ["Infinity 0.0001 0", "20 25",
                                             f"{best} number true number number 1"]


def test_display_settings_are_told_ignored_once_and_the_command_places_the_warnings(tmp_path):
    (tmp_path / "m.mod").write_text("dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\nmain {\n"
                                    "  settings.displayPrecision = 3;\n  settings.displayPrecision = 4;\n"
                                    "  thisOplModel.generate();\n  cplex.solve();\n  writeln(cplex.getObjValue());\n}\n")
    done = run_quillon("solve", "m.mod", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "2\n"
    assert done.stderr.strip().splitlines() == [
        "m.mod:5:3: warning: OPL settings ignored (they change what OPL's IDE displays, nothing here): "
        "settings.displayPrecision", "quillon: last solve: OPTIMAL, objective 2"]
