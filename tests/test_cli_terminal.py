"""What a user meets at the command line: errors that name the file, line and
column; Ctrl-C in a command and in the IDE; the IDE's line editing on a
terminal."""
import json
import os
import re
import signal
import time

import pytest

from support.cli import LAUNCHER, clean_env, run_quillon
from support.llm_server import LLMServer, Reply
from support.terminal import Terminal, default_sigint, started

# maximize 3x + 2y with x + y <= 4, x + 3y <= 6, x <= 3: x = 3, y = 1, 11
LP = "dvar float+ x;\ndvar float+ y;\nmaximize 3*x + 2*y;\nsubject to {\n  x + y <= 4;\n  x + 3*y <= 6;\n  x <= 3;\n}\n"
# the two largest of 5, 4, 3: 9
KNAPSACK = ("int n = ...;\nrange I = 1..n;\nfloat c[I] = ...;\ndvar float x[I] in 0..1;\n"
            "maximize sum(i in I) c[i]*x[i];\nsubject to {\n  sum(i in I) x[i] <= 2;\n}\n")
KNAPSACK_DATA = "n = 3;\nc = [5, 4, 3];\n"


def write(directory, **files):
    for name, content in files.items():
        path = directory / name.replace("_", ".")
        path.write_bytes(content if isinstance(content, bytes) else content.encode())


# ---- errors name the file ------------------------------------------------------

NOT_NAME = "unexpected character '{}' (names are ASCII letters, digits and '_')"


@pytest.mark.parametrize("files, argv, first_line", [
    # a syntax error in the model, a data error, the two files swapped
    ({"bad_mod": LP.replace("dvar float+ y;", "dvar float+ y")}, ["bad.mod"], r"bad\.mod:3:\d+: "),
    ({"k_mod": KNAPSACK, "k_dat": "n = 3;\nc = [5, 4, 3]\nd = 4;\n"}, ["k.mod", "k.dat"],
     re.escape("k.dat:3:1: unexpected 'd' after the value of 'c'")),
    ({"k_mod": KNAPSACK, "k_dat": "n = 3;\nc = [5, 4, 3, 2];\n"}, ["k.mod", "k.dat"], r"k\.dat:2:15: too many values.*"),
    ({"k_mod": KNAPSACK, "k_dat": KNAPSACK_DATA}, ["k.dat", "k.mod"], r"k\.mod:1:5: "),
    # bytes that are not UTF-8 read as Windows-1252 (warned of): a letter of
    # it outside a comment and a string is placed as any character the
    # grammar does not take, in the model and in the data
    ({"bad_mod": LP.replace("float+ y", "float+ y\xe9").encode("latin-1")}, ["bad.mod"],
     re.escape("bad.mod:2:14: " + NOT_NAME.format("\xe9"))),
    ({"k_mod": KNAPSACK, "k_dat": b"n = 3;\nc = [5, 4, \x82];\n"}, ["k.mod", "k.dat"],
     re.escape("k.dat:2:12: " + NOT_NAME.format("\u201a"))),
])
@pytest.mark.parametrize("out", ["json", "py"])
def test_errors_name_the_file_line_and_column(tmp_path, files, argv, first_line, out):
    write(tmp_path, **files)
    r = run_quillon("solve", *argv, "--out", out, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    lines = [ln for ln in r.stderr.splitlines() if not ln.endswith("not UTF-8 text; read as Windows-1252")]
    assert re.fullmatch("Error during solve/export: " + first_line + ".*", lines[0]), r.stderr
    # the offending line and a caret under the column; files that look swapped are said to
    swapped = argv == ["k.dat", "k.mod"]
    assert len(lines) == 3 + swapped and lines[2].strip() == "^", r.stderr
    note = "note: the model k.dat and the data k.mod look swapped (quillon solve MODEL.mod DATA.dat)"
    assert lines[3:] == ([note] if swapped else []), r.stderr
    column = int(lines[0].split(":")[3])
    assert len(lines[2]) - 4 == column, r.stderr


# Model errors that only generating the model finds: each names the
# sub-expression that failed (the indexed variable, the division), or the
# top-level statement (declaration) it came from.
IDX = "range I = 1..3;\ndvar float+ x[I];\nminimize sum(i in I) x[i];\nsubject to {\n  forall(i in I) x[i+1] <= 4;\n}\n"
PRODUCT = "dvar float+ x;\ndvar float+ y;\nminimize x;\nsubject to {\n  x + y >= 1;\n  c2: x * y <= 4;\n}\n"
DIV = "float d[1..2] = ...;\ndvar float+ x[1..2];\n\n  minimize sum(i in 1..2) x[i] / d[i];\n"
MISSING = "// sizes\nint m = 1;\n\tint n = ...;\ndvar float+ x;\nminimize x;\n"
MODEL_ERRORS = [
    (IDX, None, 5, 20, "Index [4] for 'x' is out of declared domain (4 not in [1..3])"),
    (PRODUCT, None, 6, 9, "Unsupported nonlinear term type: variable * variable: the product 'x*y' of two "
     "continuous decision variables has no exact linear form"),
    (DIV, "d = [1, 0];\n", 4, 32, "division by zero"),
    (MISSING, None, 3, 6, "'n' (line 3) is declared with '= ...' but no data was given"),
    (MISSING, "// no values\n", 3, 6, "'n' (line 3) is declared with '= ...' but the data does not give it"),
]


def _assert_located(text, path, model, line, col, message):
    """`text` holds `path:line:col: message`, then the model's line and a caret under the column."""
    shown = model.split("\n")[line - 1]
    pad = "".join("\t" if ch == "\t" else " " for ch in shown[:col - 1])
    assert f"{path}:{line}:{col}: {message}\n    {shown}\n    {pad}^" in text, text


@pytest.mark.parametrize("model, data, line, col, message", MODEL_ERRORS)
@pytest.mark.parametrize("out", ["json", "py"])
def test_model_errors_found_while_generating_name_the_file_line_and_column(tmp_path, model, data, line, col,
                                                                           message, out):
    write(tmp_path, m_mod=model, **({"m_dat": data} if data is not None else {}))
    r = run_quillon("solve", "m.mod", *(["m.dat"] if data is not None else []), "--out", out, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Error during solve/export: m.mod:"), r.stderr
    assert len(r.stderr.splitlines()) == 3, r.stderr
    _assert_located(r.stderr, "m.mod", model, line, col, message)


def test_model_errors_found_while_generating_are_located_in_the_ide(tmp_path):
    write(tmp_path, m_mod=IDX)
    r = run_quillon("ide", stdin="open m.mod\nsolve\nexport\n", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("m.mod:5:20: ") == 2, r.stdout
    _assert_located(r.stdout, "m.mod", IDX, 5, 20, MODEL_ERRORS[0][4])


def test_bytes_that_are_not_utf8_inside_comments_are_read_as_windows_1252(tmp_path):
    # Latin-1 and Shift-JIS bytes in line and block comments, a quote inside a comment
    header = b'// Mod\xe8le de production\n/* \xe9t\xe9 "\n*/\n/* \x82\xa0 */ '
    write(tmp_path, m_mod=header + LP.encode().replace(b"x <= 3;", b"x <= 3; // \xff"))
    r = run_quillon("solve", "m.mod", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "warning: m.mod: not UTF-8 text; read as Windows-1252\n")
    assert json.loads(r.stdout)["objective_value"] == pytest.approx(11)


# ---- Ctrl-C --------------------------------------------------------------------

def _interrupt_when(process, ready):
    """Sends SIGINT to `process` once `ready()` is true (bounded wait)."""
    ends = time.monotonic() + 60
    while not ready():
        assert time.monotonic() < ends and process.poll() is None, "the command never got there"
        time.sleep(0.02)
    time.sleep(0.2)
    process.send_signal(signal.SIGINT)


def _open_for_writing(fifo, process_alive):
    """Opens the write end of `fifo` once a reader has opened it (bounded wait)."""
    ends = time.monotonic() + 60
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # ENXIO: no reader yet
            assert time.monotonic() < ends and process_alive(), "the command never opened the pipe"
            time.sleep(0.02)


def test_ctrl_c_in_solve_is_one_line_and_status_130(tmp_path):
    # The data file is a pipe: the command waits inside solve until the test
    # writes to it, and the test knows where the command is when it interrupts.
    write(tmp_path, k_mod=KNAPSACK)
    os.mkfifo(tmp_path / "k.dat")
    fd = None
    with started([LAUNCHER, "solve", "k.mod", "k.dat"], cwd=tmp_path, env=clean_env(),
                 preexec_fn=default_sigint) as process:
        try:
            fd = _open_for_writing(tmp_path / "k.dat", lambda: process.poll() is None)
            time.sleep(0.2)
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=60)
        finally:
            if fd is not None:
                os.close(fd)
    assert (process.returncode, out, err) == (130, "", "Interrupted\n")


def test_ctrl_c_in_a_generative_command_is_one_line_and_status_130(tmp_path):
    with LLMServer({("GET", "/v1/models"): Reply({"data": []}, delay=30)}, max_requests=1) as server:
        env = clean_env(OPENAI_API_KEY="sk-test-key", OPENAI_BASE_URL=server.url + "/v1")
        with started([LAUNCHER, "genai", "list-models"], cwd=tmp_path, env=env,
                     preexec_fn=default_sigint) as process:
            _interrupt_when(process, lambda: len(server.requests) == 1)
            out, err = process.communicate(timeout=60)
    assert (process.returncode, out, err) == (130, "", "Interrupted\n")


def test_ctrl_c_in_the_ide_cancels_the_command_and_keeps_the_model_open(tmp_path):
    write(tmp_path, k_mod=KNAPSACK, k_dat=KNAPSACK_DATA)
    os.mkfifo(tmp_path / "pipe.dat")
    with Terminal("ide", cwd=tmp_path) as term:
        term.expect("quillon> ")
        term.send("open k.mod k.dat\r")
        term.expect("Opened k.mod with k.dat")
        term.expect("quillon> ")
        # an open that waits on a pipe nobody writes to, then Ctrl-C
        term.send("open k.mod pipe.dat\r")
        fd = _open_for_writing(tmp_path / "pipe.dat", lambda: term.process.poll() is None)
        try:  # the IDE now waits for data
            time.sleep(0.2)
            term.send(b"\x03")
            term.expect("Interrupted")
            term.expect("quillon> ")
        finally:
            os.close(fd)
        # Ctrl-C on a half-typed line drops the line, not the session. The
        # keys go one at a time, as typed: a signal that lands while readline is
        # still handling earlier keys of the same write is seen only at the next key.
        term.send("sol")
        term.expect("sol")
        # readline echoes the keys before it waits for the next one: a signal
        # landing in between is seen only at the next key, so the interrupt
        # comes once it is waiting (a loaded machine can hold it there long)
        time.sleep(0.3)
        term.send("\x03")
        term.expect("quillon> ")
        term.send("solve\r")
        shown = term.expect("quillon> ")
        results = json.loads(shown[shown.index("{"):shown.rindex("}") + 1])
        assert results["objective_value"] == pytest.approx(9)
        term.send("show\r")
        assert "--- k.dat" in term.expect("quillon> ")
        term.send("quit\r")
        assert term.wait() == 0


# ---- line editing ----------------------------------------------------------------

def test_ide_line_editing_history_and_completion(tmp_path):
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "nothing.mod").write_text(LP)
    with Terminal("ide", cwd=tmp_path) as term:
        term.expect("quillon> ")
        term.send("help\r")
        term.expect("leave the IDE")
        term.expect("quillon> ")
        # the up arrow recalls the last line
        term.send("\x1b[A\r")
        shown = term.expect("quillon> ")
        assert "leave the IDE" in shown and "unknown command" not in shown
        # Tab completes a command word, then a directory and a file after `open`
        term.send("sh\t\r")
        assert "no model is open" in term.expect("quillon> ")
        term.send("open mod\tno\t\r")
        shown = term.expect("quillon> ")
        assert "models/nothing.mod" in shown and "No such file" not in shown
        term.send("quit\r")
        assert term.wait() == 0


@pytest.mark.parametrize("before, text, expected", [
    ([], "", ["open ", "show ", "solve ", "export ", "help ", "quit ", "exit "]),
    ([], "EX", ["export ", "exit "]),
    ([], "s", ["show ", "solve "]),
    (["solve"], "h", []),
    (["open"], "d", ["d/", "data.dat"]),
    (["EXPORT"], "d/", ["d/inner.mod"]),
    (["open", "m.mod"], "data", ["data.dat"]),
    (["open"], "[", ["[x].mod"]),
])
def test_completions(tmp_path, monkeypatch, before, text, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()
    for name in ("data.dat", "d/inner.mod", "[x].mod", "other.mod"):
        (tmp_path / name).write_text("")
    from quillon import quillon_ide_bootstrap as ide

    assert ide.completions(before, text) == expected


def test_piped_input_reads_plain_lines(tmp_path):
    # not a terminal: no line editing; an escape sequence is an unknown command
    r = run_quillon("ide", stdin="\x1b[A\nhelp\n", cwd=tmp_path)
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.startswith("Error: unknown command '\\x1b[A'; type help\nCommands:")


def test_ide_at_a_terminal_keeps_the_session_on_an_empty_line_and_on_ctrl_c(tmp_path):
    write(tmp_path, k_mod=KNAPSACK, k_dat=KNAPSACK_DATA)
    with Terminal("ide", cwd=tmp_path) as term:
        term.expect("quillon> ")
        term.send("open k.mod k.dat\r")
        term.expect("Opened k.mod with k.dat")
        term.expect("quillon> ")
        term.send("\r")  # Enter on an empty line: a new prompt
        term.expect("quillon> ")
        term.send("\x03")  # Ctrl-C at an empty prompt: a new prompt too
        term.expect("quillon> ")
        term.send("show\r")
        assert "--- k.dat" in term.expect("quillon> ")  # the model is still open
        term.send("quit\r")
        assert term.wait() == 0
