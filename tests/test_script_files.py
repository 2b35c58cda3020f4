"""Files a `main` block writes and reads: IloOplOutputFile (write, writeln,
close, open, append, exists, isOpen) and IloOplInputFile (readline, eof,
exists, close), only under the model's folder, the working folder or a folder
allowed as `include` is (`include_dirs`, `--include-dir`); anything else is
refused by name."""
import os

import pytest
from scipy.optimize import linprog

from quillon import _solve
from quillon.quillon_core import OPLSyntaxError, SemanticError


def run(folder, main, include_dirs=None, model="float cap = ...;\n"):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "m.mod")
    with open(path, "w") as f:
        f.write(model + "main {\n" + main + "\n}\n")
    printed = []
    _solve.run_main(path, [], write=printed.append, include_dirs=include_dirs)
    return "".join(printed)


@pytest.mark.conformance("script-output-file-open")
def test_output_files_are_written_appended_and_read_back_line_by_line(tmp_path):
    main = """
  var f = new IloOplOutputFile("out.txt");
  writeln(f.exists, " ", f.isOpen);
  f.writeln("first ", 1);
  f.write("sec", "ond");
  f.writeln();
  f.close();
  f.close();
  var g = new IloOplOutputFile("out.txt", true);
  writeln(g.exists);
  g.writeln(2.5);
  g.close();
  writeln(g.isOpen);
  var h = new IloOplOutputFile();
  h.open("sub/other.txt");
  h.writeln("x");
  h.close();
  var r = new IloOplInputFile("out.txt");
  var n = 0;
  while (!r.eof) { writeln("[", r.readline(), "]"); n++; }
  r.close();
  writeln(n, " ", r.exists, " ", new IloOplInputFile("none.txt").exists);
"""
    os.makedirs(tmp_path / "sub")
    printed = run(tmp_path, main)
    assert (tmp_path / "out.txt").read_text() == "first 1\nsecond\n2.5\n"
    assert (tmp_path / "sub" / "other.txt").read_text() == "x\n"
    assert printed.splitlines() == ["false true", "true", "false", "[first 1]", "[second]", "[2.5]", "3 true false"]


@pytest.mark.conformance("script-output-file-open")
def test_a_number_read_from_an_input_file_is_data_of_a_model(tmp_path):
    # the script reads the bound from a file the user wrote and gives it to the model: max 2x + y, x + y <= cap, x <= 3
    (tmp_path / "cap.txt").write_text("# the capacity\n7.5\n")
    model = "float cap = ...;\ndvar float+ x in 0..3; dvar float+ y;\nmaximize 2*x + y;\nsubject to { x + y <= cap; }\n"
    main = """
  var r = new IloOplInputFile("cap.txt");
  r.readline();
  var d = new IloOplDataElements();
  d.cap = Number(r.readline());
  var m = new IloOplModel(thisOplModel.modelDefinition, cplex);
  m.addDataSource(d);
  m.generate();
  cplex.solve();
  writeln(cplex.getObjValue());
"""
    printed = run(tmp_path, main, model=model)
    ref = linprog([-2, -1], A_ub=[[1, 1]], b_ub=[7.5], bounds=[(0, 3), (0, None)], method="highs")
    assert float(printed) == pytest.approx(-ref.fun)


@pytest.mark.conformance("script-files-refused")
@pytest.mark.parametrize("main, words", [
    ('var f = new IloOplOutputFile("../escape.txt");', "the output file '../escape.txt' is outside the folders a script may use"),
    ('var f = new IloOplOutputFile("OUTSIDE/abs.txt");', "is outside the folders a script may use"),
    ('var f = new IloOplOutputFile("in.txt"); f.open("../x.txt");', "the output file '../x.txt' is outside"),
    ('var f = new IloOplInputFile("../secret.txt");', "the input file '../secret.txt' is outside"),
    ('var f = new IloOplOutputFile("a.txt"); f.close(); f.writeln("late");', "is closed: nothing more can be written to it"),
    ('var f = new IloOplOutputFile(); f.writeln("x");', "names no file (give it with open(path))"),
    ('var f = new IloOplOutputFile("a.txt"); f.close(); var r = new IloOplInputFile("a.txt"); r.readline();',
     "'readline()' past the end of the input file"),
    ('var r = new IloOplInputFile(); r.open("none.txt");', "the input file 'none.txt' does not exist"),
    ('var f = new IloOplFile("../secret.txt");', "the file '../secret.txt' is outside the folders a model may read from"),
])
def test_files_outside_the_allowed_folders_and_misuses_are_refused_by_name(tmp_path, main, words):
    outside = tmp_path.parent / (tmp_path.name + "-outside")
    main = main.replace("OUTSIDE", str(outside))
    with pytest.raises(OPLSyntaxError) as info:
        run(tmp_path / "model", main)
    assert words in str(info.value)
    assert not (tmp_path / "escape.txt").exists() and not (tmp_path / "x.txt").exists() and not outside.exists()


@pytest.mark.conformance("script-output-file-open")
def test_a_folder_allowed_as_include_is_allowed_takes_the_files(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    main = 'var f = new IloOplOutputFile("../shared/r.txt"); f.writeln("ok"); f.close();'
    with pytest.raises(OPLSyntaxError):
        run(tmp_path / "model", main)
    # a link inside the model's folder that points out of it leads out of it
    os.makedirs(tmp_path / "model", exist_ok=True)
    os.symlink(shared, tmp_path / "model" / "link")
    with pytest.raises(OPLSyntaxError, match="the output file 'link/t.txt' is outside"):
        run(tmp_path / "model", main.replace("../shared/r.txt", "link/t.txt"))
    assert not (shared / "t.txt").exists()
    run(tmp_path / "model", main, include_dirs=[str(shared)])
    assert (shared / "r.txt").read_text() == "ok\n"
    run(tmp_path / "model", main.replace("r.txt", "s.txt"), include_dirs=["*"])
    assert (shared / "s.txt").read_text() == "ok\n"


@pytest.mark.conformance("script-files-refused")
@pytest.mark.parametrize("cls", ["IloOplOutputFile", "IloOplInputFile"])
def test_a_file_in_an_execute_block_before_the_model_is_refused_by_name(tmp_path, cls):
    # such a block runs at every compile of the model (an export, the solve's rebuilds)
    (tmp_path / "m.mod").write_text(f'float c = 2;\nexecute {{\n  var f = new {cls}("x.txt");\n}}\n'
                                    "dvar float+ x in 0..1;\nmaximize c * x;\n")
    with pytest.raises(SemanticError) as info:
        _solve.solve(str(tmp_path / "m.mod"))
    assert f"'{cls}' in an execute block before the model" in str(info.value) and info.value.lineno == 3
    assert not (tmp_path / "x.txt").exists()


def run_blocks_only(folder, blocks, include_dirs=None):
    """A model made of data and execute blocks only (its blocks are the program, run once)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "m.mod")
    with open(path, "w") as f:
        f.write("int n = 4;\nfloat w[i in 1..n] = i * 1.5;\n" + blocks)
    printed = []
    answer = _solve.run_main(path, [], write=printed.append, include_dirs=include_dirs)
    return answer, "".join(printed)


@pytest.mark.conformance("script-blocks-only")
@pytest.mark.conformance("script-output-file-open")
def test_a_model_of_execute_blocks_only_writes_and_reads_files(tmp_path):
    blocks = """execute WRITE {
  var f = new IloOplOutputFile("report/w.txt");
  for (var i = 1; i <= n; i++) f.writeln(i, " ", w[i]);
  var g = new IloOplOutputFile("left-open.txt");
  g.write("total ", 15);
}
execute READ {
  var r = new IloOplInputFile("report/w.txt");
  var s = 0;
  while (!r.eof) { var line = r.readline(); s += Number(line.split(" ")[1]); }
  writeln("sum ", s, " ", new IloOplInputFile("left-open.txt").readline());
}
"""
    os.makedirs(tmp_path / "report")
    answer, printed = run_blocks_only(tmp_path, blocks)
    w = [i * 1.5 for i in range(1, 5)]
    # the file closed by nobody is written when its block ends, before the next block reads it
    assert (tmp_path / "report" / "w.txt").read_text() == "".join("%d %g\n" % (i + 1, v) for i, v in enumerate(w))
    assert (tmp_path / "left-open.txt").read_text() == "total 15"
    assert printed == "sum %g total 15\n" % sum(w)
    assert (answer["status"], answer["solves"]) == ("NOT_SOLVED", [])


@pytest.mark.conformance("script-files-refused")
@pytest.mark.parametrize("block, words", [
    ('var f = new IloOplOutputFile("../escape.txt");', "the output file '../escape.txt' is outside the folders"),
    ('var f = new IloOplOutputFile("OUTSIDE/abs.txt");', "is outside the folders a script may use"),
    ('var f = new IloOplOutputFile("link/t.txt");', "the output file 'link/t.txt' is outside"),
    ('var f = new IloOplInputFile("../secret.txt");', "the input file '../secret.txt' is outside"),
    ('var f = new IloOplFile("../secret.txt");', "the file '../secret.txt' is outside the folders a model may read from"),
], ids=["up", "absolute", "link", "read-up", "file-class"])
def test_files_of_a_blocks_only_model_keep_to_the_folders_of_a_main_block(tmp_path, block, words):
    outside = tmp_path / "outside"
    outside.mkdir()
    (tmp_path / "secret.txt").write_text("secret\n")
    os.makedirs(tmp_path / "model")
    os.symlink(outside, tmp_path / "model" / "link")
    with pytest.raises((OPLSyntaxError, SemanticError)) as info:
        run_blocks_only(tmp_path / "model", "execute {\n  " + block.replace("OUTSIDE", str(outside)) + "\n}\n")
    assert words in str(info.value) and info.value.lineno == 4
    assert not (tmp_path / "escape.txt").exists() and not any(outside.iterdir())
    # the folder allowed as include is allowed takes them
    if "OUTSIDE" in block or "link/" in block:
        run_blocks_only(tmp_path / "model", "execute {\n  " + block.replace("OUTSIDE", str(outside)) +
                        ' f.writeln("ok");\n}\n', include_dirs=[str(outside)])
        assert [p.read_text() for p in outside.iterdir()] == ["ok\n"]


SECRET = "SECRET-LINE: never shown = [[[;\n"  # a first line no reader takes


@pytest.mark.conformance("script-files-refused")
@pytest.mark.parametrize("cls", ["IloOplModelSource", "IloOplDataSource", "IloOplInputFile"])
@pytest.mark.parametrize("name", ["../outside/secret.txt", "OUTSIDE/secret.txt", "link.txt"],
                         ids=["up", "absolute", "link"])
def test_a_script_reads_only_where_include_reads(tmp_path, cls, name):
    # the folders of the model and data files named, and those allowed as include is; nothing of any other file
    # shows in the error
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text(SECRET)
    os.makedirs(tmp_path / "model")
    os.symlink(outside / "secret.txt", tmp_path / "model" / "link.txt")
    name = name.replace("OUTSIDE", str(outside))
    what = {"IloOplModelSource": "the model source", "IloOplDataSource": "the data source",
            "IloOplInputFile": "the input file"}[cls]
    with pytest.raises(OPLSyntaxError) as info:
        run(tmp_path / "model", f'var s = new {cls}("{name}");')
    assert f"{what} '{name}' is outside the folders a model may read from" in str(info.value)
    assert "SECRET" not in str(info.value) + repr(info.value.args) and "SECRET" not in str(info.value.text)
    # allowed as include is, the file is read (and a line of it may then be shown)
    if cls == "IloOplInputFile":
        printed = run(tmp_path / "model", f'var s = new {cls}("{name}"); writeln(s.readline());',
                      include_dirs=[str(outside)])
        assert printed == SECRET
    else:
        with pytest.raises(OPLSyntaxError) as info:
            run(tmp_path / "model", f'var s = new {cls}("{name}");\n'
                'var d = new IloOplModelDefinition(new IloOplModelSource("m.mod"));\n'
                f'var m = new IloOplModel({"d" if cls == "IloOplDataSource" else "new IloOplModelDefinition(s)"}, cplex);\n'
                f'{"m.addDataSource(s); " if cls == "IloOplDataSource" else ""}m.generate();',
                include_dirs=[str(outside)])
        assert os.path.basename(name) + ":1:" in str(info.value) and "SECRET-LINE" in str(info.value)


def test_a_script_reads_from_the_folder_of_a_data_file_named(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "m.dat").write_text("cap = 4;\n")
    (tmp_path / "data" / "note.txt").write_text("beside the data\n")
    os.makedirs(tmp_path / "model")
    (tmp_path / "model" / "m.mod").write_text(
        'float cap = ...;\nmain {\n  writeln(new IloOplInputFile("../data/note.txt").readline());\n}\n')
    printed = []
    _solve.run_main(str(tmp_path / "model" / "m.mod"), [str(tmp_path / "data" / "m.dat")], write=printed.append)
    assert "".join(printed) == "beside the data\n"
    with pytest.raises(OPLSyntaxError, match="the input file '../data/note.txt' is outside"):
        _solve.run_main(str(tmp_path / "model" / "m.mod"), [], write=printed.append)
