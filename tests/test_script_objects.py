"""The objects and calls of OPL's script that models use in their `main` and `execute` blocks: the `Opl`
functions over sets, numbers and strings in every kind of block, `.size` of a model's arrays, and `stop()`.
Every value is checked against the same function computed here in Python on the model's data."""
import json
import math

import pytest

from support.cli import run_quillon

S = [3, 5, 9, 12]
LO, HI = 2, 5
A = [4, 1, 7, 2]
B = [[1, 2, 3]] * 4
T = [("u", 1), ("w", 2), ("z", 3)]

DATA = f"""
{{int}} S = {{{", ".join(map(str, S))}}};
range R = {LO}..{HI};
int a[R] = {A};
int b[R][1..3] = {B};
tuple t {{ string n; int v; }}
{{t}} T = {{{", ".join(f'<"{n}", {v}>' for n, v in T)}}};
"""
MODEL = """
dvar int x in 0..10;
maximize x;
subject to { x <= a[3] + 1; }
"""

# each call and the value Python gives for it on the data above
CALLS = [
    ("Opl.item(S, 2)", S[2]),
    ("Opl.ord(S, 9)", S.index(9)),
    ("Opl.first(S)", S[0]),
    ("Opl.last(S)", S[-1]),
    ("Opl.next(S, 5)", S[S.index(5) + 1]),
    ("Opl.prev(S, 5)", S[S.index(5) - 1]),
    ("Opl.nextc(S, 12)", S[(S.index(12) + 1) % len(S)]),
    ("Opl.prevc(S, 3)", S[(S.index(3) - 1) % len(S)]),
    ("Opl.card(S)", len(S)),
    ("Opl.item(R, 1)", list(range(LO, HI + 1))[1]),
    ("Opl.card(R)", HI - LO + 1),
    ("Opl.item(T, 1).n", T[1][0]),
    ("Opl.last(T).v", T[-1][1]),
    ("Opl.abs(-2.5)", 2.5),
    ("Opl.ceil(1.2)", math.ceil(1.2)),
    ("Opl.floor(1.7)", math.floor(1.7)),
    ("Opl.round(2.5)", 3),
    ("Opl.maxl(1, 4, 2)", 4),
    ("Opl.minl(3, 1, 2)", 1),
    ("Opl.pow(2, 10)", 2 ** 10),
    ("Opl.sqrt(16)", 4),
    ("Opl.exp(0)", 1),
    ('Opl.intValue("-12")', -12),
    ('Opl.floatValue("-1.5e2")', -150),
    ("a.size", len(A)),
    ("b.size", len(B)),
    ("b[3].size", len(B[1])),
    ("S.size", len(S)),
]


def js_text(v):
    return str(v) if not isinstance(v, float) or v != int(v) else str(int(v))


def blocks(where, body):
    if where == "pre":
        return DATA + f"execute {{ {body} }}\n" + MODEL
    if where == "post":
        return DATA + MODEL + f"execute {{ {body} }}\n"
    names = "".join(f"var {n} = thisOplModel.{n}; " for n in ("S", "R", "a", "b", "T"))
    return DATA + MODEL + f"main {{ thisOplModel.generate(); {names}{body} }}\n"


def run(tmp_path, text):
    (tmp_path / "m.mod").write_text(text)
    return run_quillon("solve", str(tmp_path / "m.mod"), cwd=tmp_path)


def printed(tmp_path, where, body):
    res = run(tmp_path, blocks(where, body))
    assert res.returncode == 0, res.stderr
    # what a block before or after the model prints is the answer's, as it printed
    return json.loads(res.stdout)["printed"] if where in ("pre", "post") else res.stdout


@pytest.mark.conformance("script-opl-functions-every-block")
@pytest.mark.conformance("script-array-size")
@pytest.mark.parametrize("where", ["pre", "post", "main"])
def test_the_opl_functions_and_sizes_give_what_python_computes_in_every_block(tmp_path, where):
    body = 'writeln(' + ', "|", '.join(c for c, _ in CALLS) + ');'
    assert printed(tmp_path, where, body).strip().split("|") == [js_text(v) for _, v in CALLS]


@pytest.mark.conformance("script-opl-functions-every-block-refused")
@pytest.mark.parametrize("where", ["pre", "post", "main"])
@pytest.mark.parametrize("call, message", [
    ('Opl.intValue("1.5")', "'Opl.intValue()': \"1.5\" is not an integer"),
    ('Opl.floatValue("2x")', "'Opl.floatValue()': \"2x\" is not a number"),
    ("Opl.item(S, 4)", "'Opl.item()'"),
    ("Opl.next(S, 12)", "'Opl.next()'"),
    ("Opl.card(3)", "'Opl.card()' needs a set or a range"),
], ids=["int-of-a-fraction", "float-of-text", "item-past-the-end", "next-of-the-last", "card-of-a-number"])
def test_what_an_opl_function_cannot_give_is_refused_at_its_call(tmp_path, where, call, message):
    res = run(tmp_path, blocks(where, f"var v = {call}; writeln(v);"))
    assert res.returncode == 1
    assert message in res.stderr
    assert "m.mod:" in res.stderr


@pytest.mark.conformance("script-stop")
def test_stop_ends_a_block_after_the_model_quietly_and_keeps_the_solution(tmp_path):
    res = run(tmp_path, DATA + MODEL + 'execute { writeln("before"); if (x >= 1) stop(); writeln("after"); }\n')
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout)
    best = max(x for x in range(0, 11) if x <= A[3 - LO] + 1)
    assert out["printed"] == "before\n"
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(best)


@pytest.mark.conformance("script-stop")
def test_stop_ends_a_main_block_before_its_later_statements(tmp_path):
    res = run(tmp_path, DATA + MODEL + """
main {
  thisOplModel.generate();
  cplex.solve();
  writeln("x=", thisOplModel.x.solutionValue);
  for (var k = 0; k < 3; k++) { if (k == 1) stop(); writeln("k=", k); }
  writeln("never");
}
""")
    assert res.returncode == 0, res.stderr
    best = max(x for x in range(0, 11) if x <= A[3 - LO] + 1)
    assert f"x={best}\nk=0\n" in res.stdout and "k=1" not in res.stdout and "never" not in res.stdout


@pytest.mark.conformance("script-stop-before-model")
def test_stop_before_the_model_is_refused_at_its_call(tmp_path):
    res = run(tmp_path, DATA + 'execute { writeln("a"); stop(); }\n' + MODEL)
    assert res.returncode == 1
    assert "'stop()' in an execute block before the model" in res.stderr


SUB = """
int n = ...;
float c[1..n] = ...;
dvar float y[1..n] in 0..1;
maximize sum(i in 1..n) c[i] * y[i];
subject to { sum(i in 1..n) y[i] <= k; }
"""


@pytest.mark.conformance("script-run-configuration")
@pytest.mark.parametrize("c, k", [([3, 1, 4, 2], 2), ([5, 2, 7, 1, 6], 3)])
def test_a_run_configuration_makes_a_model_of_its_files_and_solves_it_with_its_engine(tmp_path, c, k):
    (tmp_path / "sub.mod").write_text(f"int k = {k};\n" + SUB)
    (tmp_path / "n.dat").write_text(f"n = {len(c)};\n")
    (tmp_path / "c.dat").write_text(f"c = {c};\n")
    res = run(tmp_path, """
main {
  var rc = new IloOplRunConfiguration("sub.mod", "n.dat", "c.dat");
  rc.oplModel.generate();
  rc.cplex.solve();
  var y = rc.oplModel.y.solutionValue;
  var chosen = 0;
  for (var i = 1; i <= y.size; i++) chosen += y[i];
  writeln("obj=", rc.cplex.getObjValue(), " size=", rc.oplModel.y.size, " chosen=", chosen);
  var again = new IloOplRunConfiguration(new IloOplModelDefinition(new IloOplModelSource("sub.mod")),
                                         rc.oplModel.dataElements);
  again.oplModel.generate();
  again.cplex.solve();
  writeln("again=", again.cplex.getObjValue());
  rc.end();
  again.end();
}
""")
    assert res.returncode == 0, res.stderr
    best = sum(sorted(c)[-k:])  # the k largest, each taken whole
    assert res.stdout.splitlines() == [f"obj={best} size={len(c)} chosen={k}", f"again={best}"]


@pytest.mark.conformance("script-run-configuration-refused")
@pytest.mark.parametrize("call, message", [
    ('new IloOplRunConfiguration("none.mod")', "'none.mod' cannot be read"),
    ('new IloOplRunConfiguration("sub.mod", "none.dat")', "'none.dat' cannot be read"),
    ("new IloOplRunConfiguration(3)", "takes a model file or an IloOplModelDefinition first"),
    ('new IloOplRunConfiguration("sub.mod", 3)', "'addDataSource()' takes an IloOplDataSource"),
], ids=["model-file-missing", "data-file-missing", "not-a-model", "not-data"])
def test_what_a_run_configuration_cannot_be_made_of_is_refused_at_its_call(tmp_path, call, message):
    (tmp_path / "sub.mod").write_text("int k = 1;\n" + SUB)
    res = run(tmp_path, f"main {{\n  var rc = {call};\n  rc.oplModel.generate();\n}}\n")
    assert res.returncode == 1
    assert message in res.stderr and "m.mod:2:" in res.stderr


EXPORTED = """
dvar int x[1..3] in 0..10;
dvar float+ y;
maximize 3 * x[1] + 2 * x[2] + x[3] + y + 4;
subject to { x[1] + x[2] + x[3] + y <= 7.5; x[1] - x[2] <= 2; }
"""


def exported_optimum(ub1=10):
    # y takes what the integers leave of 7.5
    return max(3 * a + 2 * b + c + (7.5 - a - b - c) + 4
               for a in range(ub1 + 1) for b in range(11) for c in range(11) if a + b + c <= 7.5 and a - b <= 2)


def highs_optimum(path):
    import highspy
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    assert h.readModel(str(path)) == highspy.HighsStatus.kOk
    h.run()
    return h.getInfo().objective_function_value


@pytest.mark.conformance("script-export-model")
def test_export_model_writes_the_generated_model_with_the_scripts_changes(tmp_path):
    (tmp_path / "sub").mkdir()
    res = run(tmp_path, EXPORTED + """
main {
  thisOplModel.generate();
  cplex.exportModel("first.lp");
  thisOplModel.x[1].UB = 1;
  cplex.exportModel("sub/second.mps");
  cplex.solve();
  writeln(cplex.getObjValue());
}
""")
    assert res.returncode == 0, res.stderr
    assert "Running HiGHS" not in res.stdout
    assert float(res.stdout.splitlines()[0]) == pytest.approx(exported_optimum(1))
    assert highs_optimum(tmp_path / "first.lp") == pytest.approx(exported_optimum())
    assert highs_optimum(tmp_path / "sub" / "second.mps") == pytest.approx(exported_optimum(1))
    assert exported_optimum(1) < exported_optimum()


@pytest.mark.conformance("script-export-model-refused")
@pytest.mark.parametrize("call, message", [
    ('cplex.exportModel("m.sav")', "writes an LP file (.lp) or an MPS file (.mps)"),
    ('cplex.exportModel("../out.lp")', "is outside the folders a script may use"),
    ("cplex.exportModel()", "takes a file name"),
    ('var e = new IloCplex(); e.exportModel("m.lp")', "before a model was generated with this engine"),
], ids=["other-format", "outside-the-folders", "no-file", "nothing-generated"])
def test_what_export_model_cannot_write_is_refused_at_its_call(tmp_path, call, message):
    work = tmp_path / "w"
    work.mkdir()
    (work / "m.mod").write_text(EXPORTED + f"main {{\n  thisOplModel.generate();\n  {call};\n}}\n")
    res = run_quillon("solve", str(work / "m.mod"), cwd=work)
    assert res.returncode == 1
    assert message in res.stderr and "m.mod:" in res.stderr
    assert not (tmp_path / "out.lp").exists()


PICK = """
{int} S = ...;
float w[1..6] = [4, 3, 6, 1, 2, 5];
dvar float y[1..6] in 0..1;
maximize sum(i in S) w[i] * y[i];
subject to { sum(i in S) y[i] <= 2; }
"""
W6 = [4, 3, 6, 1, 2, 5]


def pick_best(s):
    return sum(sorted((W6[i - 1] for i in set(s)), reverse=True)[:2])


@pytest.mark.conformance("script-main-data-elements-set-assign")
@pytest.mark.parametrize("given, then", [([5, 4, 3, 4], [2]), ([6], [1, 2, 3])])
def test_a_set_given_anew_through_data_elements_is_the_next_models_set(tmp_path, given, then):
    (tmp_path / "m.dat").write_text("S = {1, 2};\n")
    (tmp_path / "m.mod").write_text(PICK + f"""
main {{
  thisOplModel.generate(); cplex.solve(); writeln(cplex.getObjValue());
  var data = thisOplModel.dataElements;
  data.S = {given};
  var m2 = new IloOplModel(thisOplModel.modelDefinition, cplex);
  m2.addDataSource(data); m2.generate(); cplex.solve(); writeln(cplex.getObjValue());
  var kept = new IloOplDataElements();
  kept.S = m2.S;
  for (var k = 0; k < {len(then)}; k++) kept.S.add({then}[k]);
  var m3 = new IloOplModel(thisOplModel.modelDefinition, cplex);
  m3.addDataSource(kept); m3.generate(); cplex.solve(); writeln(cplex.getObjValue());
}}
""")
    res = run_quillon("solve", "m.mod", "m.dat", cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    values = [float(v) for v in res.stdout.split()]
    assert values == pytest.approx([pick_best([1, 2]), pick_best(given), pick_best(given + then)])


@pytest.mark.conformance("script-main-data-elements-set-assign-refused")
@pytest.mark.parametrize("decl, change, message", [
    ("{int} S = {1, 2};", "data.S.add(3);", "the model computes 'S' itself (it is not declared with '= ...')"),
    ("{int} S = ...;", 'data.S = ["a"];', "'S.add()': \"a\" is not an element of 'S' (a set of int)"),
    ("{int} S = ...;", "data.S.add(1.5);", "1.5 is not an element of 'S' (a set of int)"),
    ("{int} S = ...;", "data.S = 3;", "is a set: it is given a script array or a set"),
], ids=["set-the-model-computes", "string-in-int-set", "fraction-in-int-set", "number-for-a-set"])
def test_what_a_set_of_data_elements_cannot_take_is_refused(tmp_path, decl, change, message):
    (tmp_path / "m.dat").write_text("S = {1, 2};\n" if "..." in decl else "\n")
    (tmp_path / "m.mod").write_text(PICK.replace("{int} S = ...;", decl) + f"""
main {{
  var data = thisOplModel.dataElements;
  {change}
  var m2 = new IloOplModel(thisOplModel.modelDefinition, cplex);
  m2.addDataSource(data); m2.generate(); cplex.solve(); writeln(cplex.getObjValue());
}}
""")
    res = run_quillon("solve", "m.mod", "m.dat", cwd=tmp_path)
    assert res.returncode == 1
    assert message in res.stderr and "m.mod:" in res.stderr
