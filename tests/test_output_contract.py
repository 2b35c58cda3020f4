"""What `quillon solve` writes, as one table: the model's kind (no blocks, a
block before the model that prints, a post-processing block, the same solved
by CP-SAT asked for by name, a main block, a CP model), its verdict (an optimum,
infeasibility, a time limit with and without a point) and --out (json, text,
or none) -> standard output, standard error and the exit status. JSON is the
answer alone on standard output, the blocks' printing its field "printed";
text is the printing, then `status:` and `objective:` lines, or, with a main
block, its author's output alone and the last solve on standard error. The
status is always on one of the streams. Every point reported is checked
against the model's rows by an evaluation written here. A run that fails once
a solve had its answer (a block after the solve, a file or workbook it may
not write) still gives that answer, then the error, with the exit status 1."""
import json
import math
import re

import pytest

from quillon import _solve
from support.cli import run_quillon
from test_solve_limits import PACKING, check_packing, dat, packing_data

SMALL = "dvar int x in 0..10;\ndvar int y in 0..10;\nmaximize 3 * x + 2 * y;\nsubject to { x + y <= 7; x - y <= 2; }\n"
SMALL_BEST = max(3 * x + 2 * y for x in range(11) for y in range(11) if x + y <= 7 and x - y <= 2)
NONE_FITS = "dvar int x in 0..3;\ndvar int y in 0..3;\nminimize x;\nsubject to { x + y >= 7; }\n"
POST = "execute POST {\n  writeln(\"post ran\");\n}\n"
PRE = "execute PRE {\n  writeln(\"pre ran\");\n}\n"
MAIN = "main {\n  thisOplModel.generate();\n  %s.solve();\n  writeln(\"main ran\");\n}\n"

# verdict: (model, data, command-line settings, status, whether the answer has a point); the command line's time
# limit is the whole run's: two seconds leave HiGHS the time to find a packing on a loaded machine
VERDICTS = {
    "optimal": (SMALL, None, (), "OPTIMAL", True),
    "infeasible": (NONE_FITS, None, (), "INFEASIBLE", False),
    "limit-with-point": (PACKING, packing_data(), ("--time-limit", "2"), "TIME_LIMIT", True),
    "limit-before-point": (PACKING, packing_data(), ("--time-limit", "0"), "TIME_LIMIT", False),
}
KINDS = ("plain", "pre", "post", "cpsat", "main", "cp")
OUTS = ("json", "text", None)


def model_text(kind, model):
    if kind in ("post", "cpsat"):  # cpsat: solved with --solver cpsat, the model not saying `using CP;`
        return model + POST
    if kind == "pre":
        return PRE + model
    if kind == "main":
        return model + MAIN % "cplex"
    if kind == "cp":
        return "using CP;\n" + model
    return model


def check_point(answer, verdict):
    """The point of a JSON answer evaluated against the model's rows."""
    if verdict == "optimal":
        x, y = answer["solution"]["x"], answer["solution"]["y"]
        assert x + y <= 7 and x - y <= 2 and answer["objective_value"] == 3 * x + 2 * y == SMALL_BEST
    else:
        check_packing(answer, packing_data())


def check_objective_line(value, verdict):
    """The objective a text answer says: the optimum, or a packing no better
    than the items' total size allows."""
    if verdict == "optimal":
        assert value == str(SMALL_BEST)
    else:
        data = packing_data()
        assert re.fullmatch(r"\d+", value) and int(value) >= math.ceil(sum(data["w"]) / data["cap"])


def limit_note(verdict, stderr_lines):
    """The limit's one line on standard error, as the plain solve says it."""
    notes = [line for line in stderr_lines if line.startswith("Note: the time limit was reached")]
    if verdict == "limit-with-point":
        assert len(notes) == 1 and "the best solution found is reported" in notes[0]
    elif verdict == "limit-before-point":
        assert notes == ["Note: the time limit was reached before a solution was found"]
    else:
        assert notes == []
    return notes


CASES = [pytest.param(kind, verdict, out, id=f"{kind}-{verdict}-{out or 'default'}")
         for kind in KINDS for verdict in VERDICTS for out in OUTS]


@pytest.mark.conformance("script-output-contract")
@pytest.mark.parametrize("kind, verdict, out", CASES)
def test_the_answer_goes_where_the_contract_says_and_the_status_is_never_lost(tmp_path, kind, verdict, out):
    model, data, settings, status, point = VERDICTS[verdict]
    if kind in ("cp", "cpsat") and verdict == "limit-with-point":
        # CP-SAT's first packing may take a second on a loaded machine, and more after a run of the scripts
        settings = ("--time-limit", "4" if kind == "cp" else "8")
    text = model_text(kind, model)
    if kind in ("main", "pre") and verdict == "limit-before-point":
        # the run's limit of 0 s would also cut the script's printing after the solve (or the front end's run of
        # the block before the model), within the run's grace on a loaded machine: the solve's own limit stops it
        # before a point, the run goes on
        text = text.replace("  cplex.solve();", "  cplex.tilim = 0;\n  cplex.solve();")
        text = text.replace("  writeln(\"pre ran\");", "  writeln(\"pre ran\");\n  cplex.tilim = 0;")
        settings = ()
    if kind == "cpsat":
        settings = (*settings, "--solver", "cpsat")
    (tmp_path / "m.mod").write_text(text)
    files = ["m.mod"]
    if data is not None:
        (tmp_path / "m.dat").write_text(dat(data))
        files.append("m.dat")
    r = run_quillon("solve", *files, *settings, *(("--out", out) if out else ()), cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    # the status on one of the streams, whatever the model and the flags
    assert status in r.stdout or status in r.stderr
    # what the blocks print: a post-processing block runs once the solve has a point, a main block and a block
    # before the model always
    printed = {"post": "post ran\n" if point else "", "cpsat": "post ran\n" if point else "", "main": "main ran\n",
               "pre": "pre ran\n"}.get(kind, "")
    err = r.stderr.splitlines()
    notes = limit_note(verdict, err)
    as_text = out == "text" or (out is None and kind == "main")
    if not as_text:
        answer = json.loads(r.stdout)  # the JSON alone on standard output
        assert answer["status"] == status
        assert answer["printed"] == printed and isinstance(answer["post_data"], dict)
        if point:
            check_point(answer, verdict)
        else:
            assert answer["objective_value"] is None and not answer.get("solution")
        assert err == notes
    elif kind == "main":
        # the author's output alone; the last solve in one line on standard error
        assert r.stdout == printed
        said = re.fullmatch(r"quillon: last solve: (\w+)(?:, objective (\S+))?", err[0])
        assert said and said[1] == status and (said[2] is not None) == point, err
        if point:
            check_objective_line(said[2], verdict)
        assert err[1:] == notes
    else:
        assert r.stdout.startswith(printed)
        lines = r.stdout[len(printed):].splitlines()
        assert lines[0] == f"status: {status}"
        assert len(lines) == (2 if point else 1), lines
        if point:
            assert lines[1].startswith("objective: ")
            check_objective_line(lines[1][len("objective: "):], verdict)
        assert err == notes


@pytest.mark.parametrize("kind, out", [("post", "json"), ("post", "text"), ("main", "json"), ("main", "text"),
                                       ("plain", "text")])
def test_an_out_file_holds_what_standard_output_would(tmp_path, kind, out):
    (tmp_path / "m.mod").write_text(model_text(kind, SMALL))
    shown = run_quillon("solve", "m.mod", "--out", out, cwd=tmp_path)
    filed = run_quillon("solve", "m.mod", "--out", out, "--out-file", "answer.txt", cwd=tmp_path)
    assert (shown.returncode, filed.returncode, filed.stdout) == (0, 0, ""), filed.stderr
    assert filed.stderr == shown.stderr  # a main block's last solve stays on standard error
    written = (tmp_path / "answer.txt").read_text()
    if out == "json":  # the same answer but for the solve's measured times (its check's among them)
        def timeless(text):
            answer = json.loads(text)
            for results in [answer] + answer.get("solves", []):
                results["stats"].pop("time")
                results["stats"].pop("check_seconds", None)
            return answer

        assert timeless(written) == timeless(shown.stdout)
        assert json.loads(written)["printed"] == {"post": "post ran\n", "main": "main ran\n"}[kind]
    else:
        assert written == shown.stdout and written.endswith("\n")


def test_a_projects_model_answers_as_the_model_itself(tmp_path):
    # the run configuration's model has a main block: text by default, the last solve on standard error
    (tmp_path / "m.mod").write_text(SMALL + MAIN % "cplex")
    (tmp_path / ".oplproject").write_text('<?xml version="1.0" encoding="UTF-8"?>\n<project><configs>'
                                          '<config name="only" default="true" category="opl">'
                                          '<ref name="m.mod" type="model"></ref></config></configs></project>\n')
    r = run_quillon("solve", ".", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "main ran\n", f"quillon: last solve: OPTIMAL, objective {SMALL_BEST}\n")
    r = run_quillon("solve", ".", "--out", "json", cwd=tmp_path)
    answer = json.loads(r.stdout)
    assert (answer["status"], answer["printed"], answer["objective_value"]) == ("OPTIMAL", "main ran\n", SMALL_BEST)


def test_a_main_block_streams_its_printing_in_text_mode_before_the_run_ends(tmp_path):
    # the solve after the first line takes its whole time limit: the line is read while the run goes on
    import subprocess

    from support.cli import LAUNCHER, clean_env

    (tmp_path / "m.mod").write_text(PACKING + "main {\n  writeln(\"start\");\n  thisOplModel.generate();\n"
                                    "  cplex.solve();\n  writeln(\"done\");\n}\n")
    (tmp_path / "m.dat").write_text(dat(packing_data()))
    with subprocess.Popen([LAUNCHER, "solve", "m.mod", "m.dat", "--time-limit", "2"], cwd=tmp_path, env=clean_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as p:
        try:
            assert p.stdout.readline() == "start\n"
            assert p.poll() is None
            out, err = p.communicate(timeout=120)
        finally:
            p.kill()
    assert (p.returncode, out) == (0, "done\n")
    assert re.match(r"quillon: last solve: TIME_LIMIT, objective \d+\n", err), err


def test_on_a_terminal_the_progress_line_never_covers_what_a_main_block_prints(tmp_path):
    # a line begun before a long solve stays whole (no progress line is drawn over it); a line printed while
    # the progress line is shown starts on a line of its own (the progress line erased first)
    from support.terminal import Terminal

    # each solve's own limit (the script's): the command line's would bound both solves together
    (tmp_path / "m.mod").write_text(PACKING + "main {\n  thisOplModel.generate();\n  cplex.tilim = 1.5;\n"
                                    "  write(\"partial \");\n  cplex.solve();\n  writeln(\"end\");\n  cplex.solve();\n"
                                    "  writeln(\"done\");\n}\n")
    (tmp_path / "m.dat").write_text(dat(packing_data()))
    with Terminal("solve", "m.mod", "m.dat", cwd=tmp_path, columns=100, timeout=120) as term:
        shown = term.rest()
        assert term.wait() == 0
    assert "partial end\r\n" in shown, repr(shown)
    assert "quillon: HiGHS: " in shown  # the second solve's progress was drawn
    before_done = shown[:shown.index("done\r\n")]
    assert before_done.endswith(("\r\x1b[K", "\n")), repr(before_done[-200:])
    assert re.search(r"\nquillon: last solve: TIME_LIMIT, objective \d+\r\nNote: the time limit was reached[^\r\n]*\r\n$",
                     shown), repr(shown[-300:])


@pytest.mark.parametrize("kind, verdict", [("post", "optimal"), ("post", "infeasible"), ("main", "infeasible"),
                                           ("plain", "optimal")])
def test_the_ides_solve_shows_the_blocks_printing_then_the_answer_with_its_status(tmp_path, kind, verdict):
    import io

    from quillon.quillon_ide_bootstrap import OPLIDE

    model, _, _, status, point = VERDICTS[verdict]
    (tmp_path / "m.mod").write_text(model_text(kind, model))
    ide = OPLIDE()
    ide._stdout = out = io.StringIO()
    assert ide.handle(f"open {tmp_path / 'm.mod'}") and ide.handle("solve")
    printed = {"post": "post ran\n" if point else "", "main": "main ran\n"}.get(kind, "")
    text = out.getvalue().split("\n", 1)[1]  # after the line `open` says
    assert text.startswith(printed + "{")
    answer = json.loads(text[len(printed):])
    assert (answer["status"], answer["printed"]) == (status, printed)
    if point:
        check_point(answer, verdict)


def test_the_library_returns_the_printing_with_the_answer_and_streams_it_to_write(tmp_path):
    parts = []
    answer = _solve.run_main_texts(SMALL + POST, write=parts.append)
    assert answer["status"] == "OPTIMAL" and answer["objective_value"] == SMALL_BEST
    assert answer["printed"] == "".join(parts) == "post ran\n" and answer["post_data"] == {}
    (tmp_path / "m.mod").write_text(SMALL + MAIN % "cplex")
    parts = []
    answer = _solve.solve(str(tmp_path / "m.mod"), write=parts.append)
    assert answer["printed"] == "".join(parts) == "main ran\n" and answer["objective_value"] == SMALL_BEST
    assert _solve.run_main(str(tmp_path / "m.mod"), write=parts.append)["printed"] == "main ran\n"
    plain = _solve.solve_texts(SMALL)
    assert (plain["printed"], plain["post_data"], plain["objective_value"]) == ("", {}, SMALL_BEST)


# ---- a run that fails once a solve had its answer ---------------------------------------------------------------

FAILS = "execute {\n  writeln(\"post ran\");\n  var q = nowhere + 1;\n}\n"
WRITES = ("execute {\n  writeln(\"post ran\");\n  var f = new IloOplOutputFile(\"kept.txt\");\n  f.writeln(x);\n"
          "  f.close();\n}\n")
FAILS_IN_MAIN = ("main {\n  thisOplModel.generate();\n  cplex.solve();\n  writeln(\"main ran\");\n"
                 "  var q = nowhere + 1;\n}\n")
SHEET = "SheetConnection book(\"kept.xlsx\");\nx to SheetWrite(book, \"S!A1\");\n"
# case: (model, data, command-line flags, the read-only file the run may not write, what the blocks printed,
# where the error is placed, a word of it); every model is SMALL, solved to its optimum before the error
AFTER_SOLVE = {
    "post-block-fails": (SMALL + FAILS, None, (), None, "post ran\n", "m.mod:7:", "nowhere"),
    "post-block-fails-cp": ("using CP;\n" + SMALL + FAILS, None, (), None, "post ran\n", "m.mod:8:", "nowhere"),
    "post-block-fails-cpsat": (SMALL + FAILS, None, ("--solver", "cpsat"), None, "post ran\n", "m.mod:7:", "nowhere"),
    "output-file-read-only": (SMALL + WRITES, None, (), "kept.txt", "post ran\n", "m.mod:9:", "read-only"),
    "main-fails-after-solve": (SMALL + FAILS_IN_MAIN, None, (), None, "main ran\n", "m.mod:9:", "nowhere"),
    "workbook-read-only": (SMALL, SHEET, (), "kept.xlsx", "", "m.dat:2:", "read-only"),
}
ERROR = "Error during solve/export: "


@pytest.mark.parametrize("case, out", [(c, o) for c in AFTER_SOLVE for o in OUTS],
                         ids=[f"{c}-{o or 'default'}" for c in AFTER_SOLVE for o in OUTS])
def test_an_error_after_the_solve_keeps_the_answer_and_fails(tmp_path, case, out):
    model, data, flags, kept, printed, place, word = AFTER_SOLVE[case]
    (tmp_path / "m.mod").write_text(model)
    files = ["m.mod"]
    if data is not None:
        (tmp_path / "m.dat").write_text(data)
        files.append("m.dat")
    if kept is not None:
        if kept.endswith(".xlsx"):
            from support.workbooks import write_xlsx

            write_xlsx(tmp_path / kept, {"S": [["old"]]})
        else:
            (tmp_path / kept).write_text("old\n")
        before = (tmp_path / kept).read_bytes()
        (tmp_path / kept).chmod(0o444)
    r = run_quillon("solve", *files, *flags, *(("--out", out) if out else ()), cwd=tmp_path, timeout=180)
    assert r.returncode == 1, (r.stdout, r.stderr)
    if kept is not None:
        assert (tmp_path / kept).read_bytes() == before
    # the error, placed, on the last lines of standard error
    assert ERROR in r.stderr, r.stderr
    said, error = r.stderr.split(ERROR, 1)
    error = error.rstrip("\n")
    assert error.startswith(place) and word in error, error
    main = "main {" in model
    if out == "text" or (out is None and main):
        best = f"objective {SMALL_BEST}" if main else f"objective: {SMALL_BEST}"
        if main:  # the author's output alone, the last solve on standard error before the error
            assert r.stdout == printed
            assert said == f"quillon: last solve: OPTIMAL, {best}\n"
        else:
            assert r.stdout == printed + f"status: OPTIMAL\n{best}\n"
            assert said == ""
    else:
        answer = json.loads(r.stdout)
        assert answer["status"] == "OPTIMAL" and answer["printed"] == printed
        assert answer["post_solve_error"] == error
        check_point(answer, "optimal")
        assert said == ""


def test_the_library_raises_the_error_after_the_solve_with_the_answer(tmp_path):
    (tmp_path / "m.mod").write_text(SMALL + FAILS)
    parts = []
    with pytest.raises(Exception, match="nowhere") as raised:
        _solve.solve(str(tmp_path / "m.mod"), write=parts.append)
    answer = raised.value.answer
    assert answer["status"] == "OPTIMAL" and answer["printed"] == "".join(parts) == "post ran\n"
    check_point(answer, "optimal")
    assert [s["status"] for s in answer["solves"]] == ["OPTIMAL"]


# ---- runs outside the verdict table: exit 0, the status on one of the streams ----------------------------------

UNBOUNDED = "dvar float+ x;\ndvar float+ y;\nmaximize x + y;\nsubject to { x - y <= 1; }\n"
OTHER_RUNS = {
    # model, status
    "blocks-only": ("int n = 3;\nexecute {\n  writeln(n);\n}\n", "NOT_SOLVED"),
    "main-without-solve": ("dvar int x in 0..3;\nmaximize x;\nmain {\n  writeln(\"no solve\");\n}\n", "NOT_SOLVED"),
    "unbounded": (UNBOUNDED, "UNBOUNDED"),
    "unbounded-mip": (UNBOUNDED.replace("float+", "int+"), "UNBOUNDED"),
    "unbounded-pre": (PRE + UNBOUNDED, "UNBOUNDED"),
    "unbounded-post": (UNBOUNDED + POST, "UNBOUNDED"),
    "unbounded-main": (UNBOUNDED + MAIN % "cplex", "UNBOUNDED"),
}


@pytest.mark.parametrize("case, out", [(c, o) for c in OTHER_RUNS for o in OUTS],
                         ids=[f"{c}-{o or 'default'}" for c in OTHER_RUNS for o in OUTS])
def test_every_other_run_that_ends_well_says_its_status(tmp_path, case, out):
    model, status = OTHER_RUNS[case]
    (tmp_path / "m.mod").write_text(model)
    r = run_quillon("solve", "m.mod", *(("--out", out) if out else ()), cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    said = [line for line in (r.stdout + r.stderr).splitlines() if status in line]
    assert said and all(re.search(rf"(?:status[:\"]*\s*\"?|last solve: |\(status ){status}\b", line) for line in said), said
