"""Script objects that tutorial-style models read besides the model: a range's bounds, the engine's settings as
the solve takes them, the status of a MIP solved to optimality read in a loop, and the other small forms each
case names. Each case is a small model of its own; its printing is compared line by line with values computed
here (the optima by enumeration over the small domains)."""
import itertools

import pytest

from quillon import _solve
from support.conformance import case


def run(tmp_path, text, settings=None):
    (tmp_path / "m.mod").write_text(text)
    printed = []
    res = _solve.run_main(str(tmp_path / "m.mod"), [], write=printed.append, settings=settings)
    return res, "".join(printed).splitlines()


def best_cost(need, sizes, costs, top=12):
    """The cheapest choice of bus counts (each 0..top) that seats `need`, by enumeration."""
    return min(sum(c * n for c, n in zip(costs, ns)) for ns in itertools.product(range(top + 1), repeat=len(sizes))
               if sum(s * n for s, n in zip(sizes, ns)) >= need)


RANGE_BOUNDS = """range r = 3..7;
range float f = 0.5..2.75;
range e = 4..2;
execute { writeln(r.LB, " ", r.UB, " ", r.size, " ", f.LB, " ", f.UB, " ", f, " ", e.LB, " ", e.size); }
"""

RANGE_BOUNDS_AFTER = """range r = 3..7;
dvar int x in r;
minimize x;
execute { writeln(r.LB, " ", r.UB, " ", x); }
"""

SETTINGS_READ = """execute { cplex.tilim = 25; }
dvar int+ a;
dvar int+ b;
minimize 5 * a + 4 * b;
subject to { 40 * a + 30 * b >= 290; }
execute { writeln(cplex.tilim, " ", cplex.epgap, " ", cplex.threads); }
"""

MIP_STATUS_LOOP = """dvar int+ a;
dvar int+ b;
minimize 5 * a + 4 * b;
subject to { 40 * a + 30 * b >= 290; }
main {
  thisOplModel.generate();
  var n = 0;
  while (n < 5) {
    n++;
    cplex.solve();
    if (cplex.status == 1) break;
  }
  writeln(n, " ", cplex.getCplexStatus(), " ", cplex.getObjValue());
}
"""


TUPLE_FIND = """tuple shop { key string town; key int id; float price; }
{shop} shops = {<"a", 1, 2.5>, <"b", 1, 4>, <"a", 2, 3>};
tuple place { string town; int id; }
place p;
float seen[1..3];
execute {
  seen[1] = shops.find("a", 2).price;
  p.town = "b"; p.id = 1;
  seen[2] = Opl.item(shops, p).price;
  seen[3] = shops.find("b", 2) == null ? -1 : 0;
}
dvar float+ x[shops];
minimize sum(s in shops) s.price * x[s];
subject to { sum(s in shops) x[s] >= 2; x[<"a", 1, 2.5>] <= 1; }
main {
  thisOplModel.generate();
  var m = thisOplModel;
  m.x[m.shops.find("a", 2)].UB = 0;
  cplex.solve();
  writeln(m.seen, " ", m.shops.find("b", 1).price, " ", cplex.getObjValue());
}
"""

BRANCHING = """dvar int+ a;
dvar int+ b;
execute { a.priority = 10; b.direction = "BranchUp"; }
minimize 5 * a + 4 * b;
subject to { 40 * a + 30 * b >= 290; }
execute { writeln(a, " ", b); writeln(a.priority, " ", b.direction, " ", b.priority); }
"""

BRANCHING_READ = """dvar int+ a;
execute { writeln(a + 1); }
minimize a;
execute { writeln(a); }
"""


CP_DEXPR = """using CP;
dvar int+ s in 0..1000;
dexpr float d = s / 100;
minimize 5 * d;
subject to { 40 * d >= 310; }
execute { writeln(d); }
"""


ENGINE_READS = """int start[1..2] = [8, 0];
dvar int+ x[1..2];
minimize 5 * x[1] + 4 * x[2];
subject to { 40 * x[1] + 30 * x[2] >= 290; }
main {
  thisOplModel.generate();
  cplex.addMIPStart(thisOplModel.x, thisOplModel.start);
  cplex.solve();
  writeln(cplex.getObjValue(), " ", cplex.getObjBound(), " ", cplex.getSolvedTime() >= 0);
}
"""


VAR_BOUNDS = """dvar int+ a;
dvar int b;
dvar float+ c;
dvar boolean d;
minimize a + c;
subject to { a + b >= 2; b <= 1; }
main {
  thisOplModel.generate();
  var m = thisOplModel;
  writeln(m.a.LB, " ", m.a.UB, " ", m.b.LB, " ", m.c.UB, " ", m.d.UB);
  m.a.UB = 4;
  writeln(m.a.UB);
}
"""


def cheapest_shops():
    # shops: ("a",1) 2.5 at most 1, ("b",1) 4, ("a",2) 3 closed by the script; two units in all
    return min(2.5 * u + 4 * v for u in (0, 0.5, 1) for v in (0, 0.5, 1, 1.5, 2) if u + v >= 2)


@pytest.mark.parametrize("text, settings, expected", [
    case("script-range-bounds", RANGE_BOUNDS, None, ["3 7 5 0.5 2.75 0.5..2.75 4 0"]),
    case("script-range-bounds-after", RANGE_BOUNDS_AFTER, None, ["3 7 3"]),
    # the execute block's limit; the run's gap and threads (the command line's, by the engine's names)
    case("script-settings-read", SETTINGS_READ, {"gap": 0.02, "threads": 2}, ["25 0.02 2"]),
    case("script-mip-status-optimal", MIP_STATUS_LOOP, None, [f"1 1 {best_cost(290, (40, 30), (5, 4)):g}"]),
    # an integer variable's domain ends at maxint; a float's at infinity
    case("script-var-bounds-read", VAR_BOUNDS, None, ["0 2147483647 -2147483647 Infinity 1", "4"]),
    case("script-tuple-set-find", TUPLE_FIND, None, [f"[3 4 -1] 4 {cheapest_shops():g}"]),
    # the decision expression reads a variable the text after the model does not name
    case("script-cp-dexpr-unnamed-vars", CP_DEXPR, None, [f"{min(v for v in range(1001) if 40 * v / 100 >= 310) / 100:g}"]),
])
def test_script_reads_what_the_model_and_the_run_give(tmp_path, text, settings, expected):
    res, lines = run(tmp_path, text, settings)
    assert lines == expected


@pytest.mark.conformance("script-branching-priority")
def test_branching_priorities_are_told_ignored_and_a_variable_has_no_value_before_the_solve(tmp_path):
    with pytest.warns(UserWarning, match=r"solver settings ignored .*: a\.priority, b\.direction"):
        res, lines = run(tmp_path, BRANCHING)
    a, b = (int(v) for v in lines[0].split())
    assert lines[1] == "10 BranchUp undefined"  # read back as given, after the solve
    assert 5 * a + 4 * b == best_cost(290, (40, 30), (5, 4)) and 40 * a + 30 * b >= 290
    with pytest.raises(Exception, match=r"m.mod:2:[0-9]+: .*'a' is a decision variable, which has no value before the model"):
        run(tmp_path, BRANCHING_READ)


@pytest.mark.conformance("script-engine-reads")
def test_a_mip_start_is_told_ignored_and_the_bound_and_time_of_a_solve_are_read(tmp_path):
    with pytest.warns(UserWarning, match=r"m.mod:7:\d+: 'cplex.addMIPStart\(\)' ignored"):
        res, lines = run(tmp_path, ENGINE_READS)
    best = best_cost(290, (40, 30), (5, 4))
    assert lines == [f"{best:g} {best:g} true"] and res["objective_value"] == best


@pytest.mark.conformance("script-main-value")
@pytest.mark.parametrize("ending, fails", [
    ("-2;", True),           # a negative integer: the run failed
    ("var k = 4; k - 7;", True),
    ("1;", False),           # zero or more: the run went well
    ("-0.5;", False),        # not an integer: read as 0
    ("var n = -3; writeln(n);", False),  # the last expression is the call, which gives no number
], ids=["negative", "negative-computed", "positive", "fraction", "no-number"])
def test_a_main_blocks_negative_value_fails_the_run(tmp_path, ending, fails):
    text = f"main {{\n  writeln(\"ran\");\n  {ending}\n}}\n"
    if fails:
        with pytest.raises(Exception, match=r"m.mod:1:\d+: 'main' block: it ended with the value -[23], a negative value"):
            run(tmp_path, text)
    else:
        res, lines = run(tmp_path, text)
        assert lines[0] == "ran" and res["status"] == "NOT_SOLVED"


COEFS = """dvar int x in 0..6;
dvar int y in 0..6;
maximize 3 * x + 2 * y;
subject to { ct: 4 * x + 3 * y OP 12; cap: x + y <= 5; }
main {
  thisOplModel.generate();
  var m = thisOplModel;
  cplex.solve();
  write(cplex.getCoef(m.ct, m.x), " ", cplex.getCoef(m.ct, m.y), " ", cplex.getCoef(m.cap, m.y), " ");
  cplex.setCoef(m.ct, m.x, 2);
  cplex.solve();
  writeln(cplex.getCoef(m.ct, m.x), " ", cplex.getObjValue());
}
"""


@pytest.mark.conformance("script-engine-coefficients")
@pytest.mark.parametrize("op", ["<=", ">=", "=="])
def test_the_engine_reads_and_sets_a_constraints_coefficient(tmp_path, op):
    holds = {"<=": lambda v: v <= 12, ">=": lambda v: v >= 12, "==": lambda v: v == 12}[op]
    best = max(3 * x + 2 * y for x in range(7) for y in range(7) if holds(2 * x + 3 * y) and x + y <= 5)
    res, lines = run(tmp_path, COEFS.replace("OP", op))
    assert lines == [f"4 3 1 2 {best:g}"]


OBJ_COEF = """dvar KIND x in 0..4;
dvar KIND y in 0..4;
SENSE 3 * x + 2 * y;
subject to { ct: x + y <= 5; x - y <= 2; }
main {
  thisOplModel.generate();
  var m = thisOplModel;
  cplex.solve();
  write(cplex.getObjValue(), " ");
  cplex.setObjCoef(m.x, -1);
  cplex.solve();
  write(cplex.getObjValue(), " ");
  m.y.UB = 3;
  cplex.solve();
  writeln(cplex.getObjValue(), " ", m.x.solutionValue, " ", m.y.solutionValue);
}
"""


@pytest.mark.conformance("script-engine-objective-coefficient")
@pytest.mark.parametrize("kind", ["int", "float"])
@pytest.mark.parametrize("sense", ["maximize", "minimize"])
def test_the_engine_sets_an_objective_coefficient_for_the_solves_after(tmp_path, kind, sense):
    # x, y on a grid fine enough to hold every vertex of the float model (vertices at halves)
    grid = range(5) if kind == "int" else [k / 2 for k in range(9)]
    pick = max if sense == "maximize" else min

    def best(a, y_top=4):
        return pick(a * x + 2 * y for x in grid for y in grid if y <= y_top and x + y <= 5 and x - y <= 2)
    res, lines = run(tmp_path, OBJ_COEF.replace("KIND", kind).replace("SENSE", sense))
    first, second, third, x, y = (float(v) for v in lines[0].split())
    assert (first, second, third) == (best(3), best(-1), best(-1, 3))
    assert -x + 2 * y == pytest.approx(third) and y <= 3 and x + y <= 5 + 1e-9 and x - y <= 2 + 1e-9


@pytest.mark.conformance("script-eval")
@pytest.mark.parametrize("body, expected", [
    ('var s = "hello";\nfunction show(x) { writeln(x, " = ", eval(x)); }\nshow("s");', "s = hello"),
    # the caller's names first: a local over a global of the same name
    ("var t = 100;\nfunction f() { var t = 5; return eval('t + 1'); }\nwriteln(f(), ' ', t);", "6 100"),
    ("writeln(eval('var k = 2; k * 3'), ' ', k, ' ', eval(42), ' ', eval('if (k > 1) k + 1; else 0;'));", "6 2 42 3"),
    ("try { eval('1 +'); } catch (e) { writeln(e.name); }", "SyntaxError"),
], ids=["global", "local-over-global", "statements", "syntax-error"])
def test_eval_runs_text_where_it_is_called(tmp_path, body, expected):
    res, lines = run(tmp_path, "execute {\n" + body + "\n}\n")
    assert lines == [expected]


@pytest.mark.conformance("script-opl-atoi")
def test_opl_atoi_and_atof_read_the_number_a_text_starts_with(tmp_path):
    texts = ["1000", "  -12abc", "x1", "3.9", "+7", "", "2.5e1x", ".5", "abc", "-0.25;"]
    calls = ", ' ', ".join(f"Opl.{fn}('{t}')" for fn in ("atoi", "atof") for t in texts)
    res, lines = run(tmp_path, f"execute {{ writeln({calls}); }}\n")

    def leading(t, integer):
        import re
        m = re.match(r"\s*[+-]?\d+" if integer else r"\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", t)
        return float(m.group(0)) if m else 0.0
    expected = [leading(t, True) for t in texts] + [leading(t, False) for t in texts]
    assert [float(v) for v in lines[0].split(" ")] == expected


FOLDER_WALK = """execute {
  var dir = new IloOplFile("notes");
  writeln(dir.name, " ", dir.exists, " ", dir.isDirectory);
  var f = dir.getFirstFileName();
  while (f != null) {
    var file = new IloOplFile("notes/" + f);
    var input = new IloOplInputFile(file.name);
    writeln(file.name, ":", input.readline());
    input.close();
    f = dir.getNextFileName();
  }
  writeln(new IloOplFile("nothing").exists);
}
"""


@pytest.mark.conformance("script-file-folder")
def test_a_folders_files_are_walked_by_name(tmp_path):
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "sub").mkdir()  # a folder inside: not one of its files
    for name, text in (("b.txt", "second"), ("a.txt", "first"), ("c.dat", "third")):
        (tmp_path / "notes" / name).write_text(text + "\n")
    res, lines = run(tmp_path, FOLDER_WALK)
    assert lines == ["notes true true", "notes/a.txt:first", "notes/b.txt:second", "notes/c.dat:third", "false"]

