"""What each command hands the layers it drives, and what it makes of their
answers: the layers are replaced on the module (main looks each name up at
every call), so these tests see the exact calls."""
import json
import os
import pathlib

import pytest

import quillon.wexcombe as wexcombe


class Recorder:
    def __init__(self, result=None, raises=None, effect=None):
        self.calls, self.result, self.raises, self.effect = [], result, raises, effect

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.effect:
            self.effect(*args, **kwargs)
        if self.raises is not None:
            raise self.raises
        return self.result


@pytest.fixture
def run(monkeypatch, capsys, tmp_path):
    monkeypatch.chdir(tmp_path)

    def call(argv):
        status = wexcombe.main(argv)
        out, err = capsys.readouterr()
        return status, out, err

    return call


GEN = ["genai", "generate", "plan my week", "--model-file", "w.mod", "--data-file", "w.dat"]


@pytest.mark.parametrize("extra, keywords", [
    ([], {"iterations": 5, "return_statistics": True}),
    (["--iterations", "3", "--llm-model", "m1", "--provider", "ollama"],
     {"iterations": 3, "return_statistics": True, "model_name": "m1", "llm_provider": "ollama"}),
    (["--llm-model", "", "--provider", "openai", "--iterations", "1"],
     {"iterations": 1, "return_statistics": True, "llm_provider": "openai"}),
])
def test_generate_passes_paths_as_typed_and_optional_keywords(run, monkeypatch, extra, keywords):
    fake = Recorder(result={"when": pathlib.Path("x/y"), "b": None, "a": "é"})
    monkeypatch.setattr(wexcombe, "generative_solve", fake)
    assert run(GEN + extra) == (0, '{\n  "a": "\\u00e9",\n  "b": null,\n  "when": "x/y"\n}\n', "")
    assert fake.calls == [(("plan my week", "w.mod", "w.dat"), keywords)]
    assert list(fake.calls[0][1]) == list(keywords)


def test_generate_statistics_to_file_and_failures(run, monkeypatch, tmp_path):
    monkeypatch.setattr(wexcombe, "generative_solve", Recorder(result=[1, 2]))
    assert run(GEN + ["--out-file", "stats.json"]) == (0, "", "")
    assert (tmp_path / "stats.json").read_text() == "[\n  1,\n  2\n]"
    assert run(GEN + ["--out-file", "no/dir/s.json"]) == (
        2, "", "Error: output folder not found: no/dir (for no/dir/s.json)\n")
    monkeypatch.setattr(wexcombe, "generative_solve", Recorder(raises=ValueError()))
    assert run(GEN) == (4, "", "Error during generative_solve: ValueError\n")  # an error without a text
    # Ctrl-C: one line and the status 130; other exceptions outside the Exception family pass
    monkeypatch.setattr(wexcombe, "generative_solve", Recorder(raises=KeyboardInterrupt()))
    assert run(GEN) == (130, "", "Interrupted\n")
    monkeypatch.setattr(wexcombe, "generative_solve", Recorder(raises=SystemExit(7)))
    with pytest.raises(SystemExit):
        run(GEN)


def test_ask_passes_three_positionals_and_writes_json(run, monkeypatch, tmp_path):
    fake = Recorder(result="plain text")
    monkeypatch.setattr(wexcombe, "generative_feedback", fake)
    argv = ["genai", "ask", "why?", "--model-file", "no.mod", "--data-file", "no.dat"]
    assert run(argv) == (0, '"plain text"\n', "")
    assert fake.calls == [(("why?", "no.mod", "no.dat"), {})]
    fake.result = None
    assert run(argv + ["--llm-model", "g", "--provider", "google", "--out-file", "fb.json"]) == (0, "", "")
    assert fake.calls[-1] == (("why?", "no.mod", "no.dat"), {"model_name": "g", "llm_provider": "google"})
    assert (tmp_path / "fb.json").read_text() == "null"
    fake.result = {1: "a", "b": "c"}  # keys that cannot be sorted against each other
    assert run(argv)[0] == 4


@pytest.mark.parametrize("argv, function, kwargs", [
    (["genai", "list-models"], "list_openai_models", {}),
    (["genai", "list-models", "google", "--prefix", "gem"], "list_gemini_models", {"prefix": "gem"}),
    (["genai", "list-models", "ollama", "--prefix", ""], "list_ollama_models", {}),
])
def test_list_models_calls_one_listing(run, monkeypatch, argv, function, kwargs):
    fakes = {n: Recorder(result=iter(["a", "b"])) for n in
             ("list_openai_models", "list_gemini_models", "list_ollama_models")}
    for n, f in fakes.items():
        monkeypatch.setattr(wexcombe, n, f)
    assert run(argv) == (0, "a\nb\n", "")
    assert {n: f.calls for n, f in fakes.items() if f.calls} == {function: [((), kwargs)]}


def test_list_models_results_and_failures(run, monkeypatch):
    monkeypatch.setattr(wexcombe, "list_openai_models", Recorder(result=[]))
    assert run(["genai", "list-models"]) == (0, "\n", "")
    monkeypatch.setattr(wexcombe, "list_openai_models", Recorder(result=["a", 3]))
    assert run(["genai", "list-models"]) == (
        3, "", "Error listing models for openai: sequence item 1: expected str instance, int found\n")


@pytest.fixture
def model_files(tmp_path):
    (tmp_path / "m.mod").write_text("model", encoding="utf-8")
    (tmp_path / "m.dat").write_text("data", encoding="utf-8")
    return tmp_path


def options_write(args):
    """The write callback the command hands its solve: the printing it shows."""
    from quillon._terminal import Printing

    write = args[-1].get("write") if isinstance(args[-1], dict) else None
    assert isinstance(write, Printing)
    return write


@pytest.mark.parametrize("argv, key, data", [
    (["solve", "m.mod"], "scipy", None),
    (["solve", "m.mod", "", "--solver", "highs"], "scipy", None),
    (["solve", "m.mod", "m.dat", "--solver", "gurobi"], "gurobi", pathlib.Path("m.dat")),
])
def test_solve_hands_paths_and_solver_key(run, monkeypatch, model_files, argv, key, data):
    fake = Recorder(result={"status": "OPTIMAL", "objective_value": 1.5, "where": pathlib.Path("p")})
    monkeypatch.setattr(wexcombe, "_run_solve", fake)
    status, out, err = run(argv)
    assert (status, err) == (0, "")
    # the answer's contract: what the blocks printed and the post-processed data are always there
    assert out == ('{\n  "objective_value": 1.5,\n  "post_data": {},\n  "printed": "",\n  "status": "OPTIMAL",\n'
                   '  "where": "p"\n}\n')
    # the solve's options: what the model's blocks print goes to the command's printing
    (args, options), = fake.calls
    assert args == (pathlib.Path("m.mod"), data, key, {"write": options_write(args)})
    code = Recorder(result="x = 1")
    monkeypatch.setattr(wexcombe, "_export_py", code)
    assert run(argv + ["--out", "py", "--out-file", "s.py"]) == (0, "", "")
    assert code.calls == [((pathlib.Path("m.mod"), data, key), {})]
    assert (model_files / "s.py").read_text() == "x = 1"


def test_the_settings_options_are_handed_to_the_solve_by_their_names(run, monkeypatch, model_files, capsys):
    fake = Recorder(result={"status": "OPTIMAL", "objective_value": 1.0})
    monkeypatch.setattr(wexcombe, "_run_solve", fake)
    argv = ["solve", "m.mod", "--time-limit", "2.5", "--gap", "0.01", "--abs-gap", "3", "--threads", "2"]
    assert run(argv)[0] == 0
    (args, options), = fake.calls
    assert (args, options) == ((pathlib.Path("m.mod"), None, "scipy",
                                {"settings": {"time_limit": 2.5, "gap": 0.01, "abs_gap": 3.0, "threads": 2},
                                 "write": options_write(args)}), {})
    with pytest.raises(SystemExit) as usage:
        run(["solve", "m.mod", "--gap", "2"])
    assert usage.value.code == 2
    assert "argument --gap: --gap must be a number from 0.0 to 1.0, not 2.0" in capsys.readouterr().err


@pytest.mark.parametrize("result, message", [
    (None, "the solve returned no result"),
    ({"status": "ERROR", "message": "boom"}, "the solver reported status ERROR: boom"),
    ({"status": "ERROR"}, "the solver reported status ERROR"),
])
def test_a_failed_solve_is_never_json_with_status_0(run, monkeypatch, model_files, result, message):
    monkeypatch.setattr(wexcombe, "_run_solve", Recorder(result=result))
    assert run(["solve", "m.mod"]) == (1, "", f"Error during solve/export: {message}\n")


def test_an_export_without_code_is_an_error(run, monkeypatch, model_files):
    monkeypatch.setattr(wexcombe, "_export_py", Recorder(result=None))
    assert run(["solve", "m.mod", "--out", "py"]) == (
        1, "", "Error during solve/export: the front end returned no code for this model\n")


def test_solve_reports_its_layers_failures(run, monkeypatch, model_files):
    monkeypatch.setattr(wexcombe, "_run_solve", Recorder(raises=RuntimeError("no way")))
    assert run(["solve", "m.mod"]) == (1, "", "Error during solve/export: no way\n")
    monkeypatch.setattr(wexcombe, "_run_solve", Recorder(raises=KeyboardInterrupt()))
    assert run(["solve", "m.mod"]) == (130, "", "Interrupted\n")


def write_pair(prompt, model, data, **kwargs):
    pathlib.Path(model).write_text("model", encoding="utf-8")
    pathlib.Path(data).write_text("data", encoding="utf-8")


@pytest.fixture
def insight(monkeypatch):
    fakes = {
        "generative_solve": Recorder(result={"attempts": 1}, effect=write_pair),
        "_run_solve": Recorder(result={"status": "OPTIMAL", "objective_value": 2.0}),
        "generative_feedback": Recorder(result={"feedback": "Make two chairs.", "summary": "ignored"}),
    }
    for n, f in fakes.items():
        monkeypatch.setattr(wexcombe, n, f)
    return fakes


def test_insight_report_and_calls(run, insight, tmp_path, monkeypatch):
    folders = []

    def write_pair_privately(prompt, model, data, **kwargs):
        folder = os.path.dirname(model)
        assert os.path.dirname(data) == folder and not folder.startswith(str(tmp_path))
        assert os.stat(folder).st_mode & 0o777 == 0o700  # the user's own
        folders.append(folder)
        write_pair(prompt, model, data)

    insight["generative_solve"].effect = write_pair_privately
    status, out, err = run(["genai", "insight", "Chairs\nand tables", "--provider", "ollama", "--solver", "gurobi"])
    assert (status, err) == (0, "")
    assert out == ("# GenAI Insight\n\n## Problem Description\n\nChairs\nand tables\n\n"
                   "## Insight\n\nMake two chairs.\n\n")
    stem = os.path.join(folders[0], "model")
    assert insight["generative_solve"].calls == [
        (("Chairs\nand tables", stem + ".mod", stem + ".dat"),
         {"iterations": 5, "return_statistics": True, "llm_provider": "ollama"})]
    assert insight["_run_solve"].calls == [((pathlib.Path(stem + ".mod"), pathlib.Path(stem + ".dat"), "gurobi"), {})]
    (request, model, data), kwargs = insight["generative_feedback"].calls[0]
    assert request == ("Translate the following optimization solution into clear, non-technical language "
                       "targeting a lay user. Include key findings and suggested next steps.\n\nSolution:\n"
                       '{\n  "objective_value": 2.0,\n  "status": "OPTIMAL"\n}')
    assert (model, data, kwargs) == (stem + ".mod", stem + ".dat", {"llm_provider": "ollama"})
    # a second run has a folder of its own; each is removed at its end, also
    # after a failure, and nothing is written into the working folder
    assert run(["genai", "insight", "p", "--out-file", "r.md"]) == (0, "", "")
    assert (tmp_path / "r.md").read_text().endswith("## Insight\n\nMake two chairs.\n")
    insight["_run_solve"].raises = RuntimeError("no way")
    assert run(["genai", "insight", "p"])[0] == 1
    assert len(set(folders)) == 3 and not any(map(os.path.exists, folders))
    assert os.listdir(tmp_path) == ["r.md"]


@pytest.mark.parametrize("feedback, summary", [
    ({"feedback": "", "summary": "From summary."}, "From summary."),
    ({"b": 1, "a": ""}, '{\n  "b": 1,\n  "a": ""\n}'),
    ("just text", "just text"),
    (None, "None"),
])
def test_insight_summary_forms(run, insight, feedback, summary):
    insight["generative_feedback"].result = feedback
    status, out, _ = run(["genai", "insight", "p"])
    assert status == 0 and out.endswith(f"## Insight\n\n{summary}\n\n")


@pytest.mark.parametrize("layer, status, prefix", [
    ("generative_solve", 4, "Error during generation: "),
    ("_run_solve", 1, "Error solving generated model: "),
    ("generative_feedback", 4, "Error during feedback/translation: "),
])
def test_insight_failures(run, insight, layer, status, prefix):
    insight[layer].raises = OSError("down")
    assert run(["genai", "insight", "p"]) == (status, "", prefix + "down\n")
    later = {"generative_solve": ["_run_solve", "generative_feedback"], "_run_solve": ["generative_feedback"],
             "generative_feedback": []}[layer]
    assert all(not insight[n].calls for n in later)


def test_insight_leaves_the_working_folder_alone(run, insight, tmp_path):
    (tmp_path / "tmp").write_text("not a directory")
    assert run(["genai", "insight", "p"])[0] == 0
    assert os.listdir(tmp_path) == ["tmp"] and (tmp_path / "tmp").read_text() == "not a directory"


def test_ide_gets_the_debug_flag(run, monkeypatch):
    fake = Recorder()
    fake.result = type("IDE", (), {"mainloop": lambda self: 42})()
    monkeypatch.setattr(wexcombe, "OPLIDE", fake)
    assert run([]) == (0, "", "")
    assert run(["ide", "--debug"]) == (0, "", "")
    assert fake.calls == [((), {"debug": False}), ((), {"debug": True})]


def test_ide_failures_reach_the_caller(run, monkeypatch):
    monkeypatch.setattr(wexcombe, "OPLIDE", Recorder(raises=RuntimeError("no console")))
    with pytest.raises(RuntimeError, match="no console"):
        run(["ide"])


@pytest.mark.parametrize("out_file, message", [
    ("m.mod", "--out-file m.mod is the model file m.mod; the answer would overwrite it"),
    ("./sub/../m.dat", "--out-file ./sub/../m.dat is the data file m.dat; the answer would overwrite it"),
    ("link.json", "--out-file link.json is the data file m.dat; the answer would overwrite it"),
    ("hard.json", "--out-file hard.json is the model file m.mod; the answer would overwrite it"),
    ("missing/x.json", "output folder not found: missing (for missing/x.json)"),
    ("m.mod/x.json", "output folder is not a folder: m.mod (for m.mod/x.json)"),
    ("sub", "output file is a directory: sub"),
], ids=["model", "data-by-another-path", "symbolic-link", "hard-link", "no-folder", "folder-is-a-file",
        "a-folder"])
def test_an_out_file_that_cannot_take_the_answer_is_refused_before_the_solve(run, monkeypatch, model_files,
                                                                             out_file, message):
    (model_files / "sub").mkdir()
    os.symlink("m.dat", model_files / "link.json")
    os.link(model_files / "m.mod", model_files / "hard.json")
    solve = Recorder(result={"status": "OPTIMAL"})
    monkeypatch.setattr(wexcombe, "_run_solve", solve)
    for out in ("json", "py"):
        assert run(["solve", "m.mod", "m.dat", "--out", out, "--out-file", out_file]) == (2, "", f"Error: {message}\n")
    assert solve.calls == []  # nothing solved
    assert (model_files / "m.mod").read_text() == "model" and (model_files / "m.dat").read_text() == "data"
    # the generative commands too: their model and data files are never the answer's
    ask = Recorder(result="feedback")
    monkeypatch.setattr(wexcombe, "generative_feedback", ask)
    status, out, err = run(["genai", "ask", "why?", "--model-file", "m.mod", "--data-file", "m.dat",
                            "--out-file", out_file])
    assert (status, out, ask.calls) == (2, "", []) and err.startswith("Error: ")


def test_an_out_file_is_replaced_whole_through_its_link_with_its_permissions(run, monkeypatch, model_files):
    monkeypatch.setattr(wexcombe, "_run_solve", Recorder(result={"status": "OPTIMAL", "objective_value": 1.0}))
    (model_files / "real.json").write_text("old")
    os.chmod(model_files / "real.json", 0o640)
    os.symlink("real.json", model_files / "answer.json")
    assert run(["solve", "m.mod", "--out-file", "answer.json"]) == (0, "", "")
    assert os.path.islink(model_files / "answer.json")  # the link kept, the file it names replaced
    assert json.loads((model_files / "real.json").read_text()) == {"objective_value": 1.0, "status": "OPTIMAL",
                                                                  "printed": "", "post_data": {}}
    assert os.stat(model_files / "real.json").st_mode & 0o777 == 0o640
    assert sorted(os.listdir(model_files)) == ["answer.json", "m.dat", "m.mod", "real.json"]  # no temporary left


def _file_size_limit(limit):
    def preexec():
        import resource
        import signal

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return preexec


def test_a_failed_write_leaves_the_previous_out_file_whole(tmp_path):
    import subprocess

    from support.cli import EXAMPLES, LAUNCHER, clean_env

    out = tmp_path / "answer.json"
    out.write_text("previous answer")
    r = subprocess.run([LAUNCHER, "solve", os.path.join(EXAMPLES, "knapsack.mod"), os.path.join(EXAMPLES, "knapsack.dat"),
                        "--out-file", str(out)], capture_output=True, text=True, env=clean_env(), cwd=tmp_path,
                       preexec_fn=_file_size_limit(100), timeout=120)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Error during solve/export: writing {out} failed: File too large\n"
    assert out.read_text() == "previous answer"
    assert os.listdir(tmp_path) == ["answer.json"]


def test_an_out_file_that_is_a_pipe_or_a_device_is_written_in_place(tmp_path):
    import subprocess

    from support.cli import EXAMPLES, LAUNCHER, clean_env

    knapsack = [os.path.join(EXAMPLES, "knapsack.mod"), os.path.join(EXAMPLES, "knapsack.dat")]
    # standard output is a pipe here: /dev/stdout names it through /proc, where no file can be made
    r = subprocess.run([LAUNCHER, "solve", *knapsack, "--out-file", "/dev/stdout"], capture_output=True, text=True,
                       env=clean_env(), cwd=tmp_path, timeout=120)
    assert (r.returncode, r.stderr) == (0, "") and json.loads(r.stdout)["objective_value"] == 365.0
    r = subprocess.run([LAUNCHER, "solve", *knapsack, "--out-file", "/dev/null"], capture_output=True, text=True,
                       env=clean_env(), cwd=tmp_path, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert os.listdir(tmp_path) == []
