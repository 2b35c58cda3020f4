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
    assert run(GEN + ["--out-file", "no/dir/s.json"])[0::2] == (
        4, "Error during generative_solve: [Errno 2] No such file or directory: 'no/dir/s.json'\n")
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
    assert out == '{\n  "objective_value": 1.5,\n  "status": "OPTIMAL",\n  "where": "p"\n}\n'
    assert fake.calls == [((pathlib.Path("m.mod"), data, key), {})]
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
    assert fake.calls == [((pathlib.Path("m.mod"), None, "scipy",
                            {"time_limit": 2.5, "gap": 0.01, "abs_gap": 3.0, "threads": 2}), {})]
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
    monkeypatch.setattr(wexcombe, "_run_solve", Recorder(result={}))
    assert run(["solve", "m.mod", "--out-file", "missing/x.json"])[0::2] == (
        1, "Error during solve/export: [Errno 2] No such file or directory: 'missing/x.json'\n")
    monkeypatch.setattr(wexcombe, "_run_solve", Recorder(raises=KeyboardInterrupt()))
    assert run(["solve", "m.mod"]) == (130, "", "Interrupted\n")


def write_pair(model, data, *args, **kwargs):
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
    import datetime as dt_module
    real = dt_module.datetime

    class Frozen:
        @staticmethod
        def now():
            return real(2025, 1, 31, 14, 5, 9)

    monkeypatch.setattr(dt_module, "datetime", Frozen)
    (tmp_path / "tmp").mkdir()
    (tmp_path / "tmp" / "gen_quillon_2025-01-31_14-05-09.dat").write_text("taken")
    status, out, err = run(["genai", "insight", "Chairs\nand tables", "--provider", "ollama", "--solver", "gurobi"])
    assert (status, err) == (0, "")
    assert out == ("# GenAI Insight\n\n## Problem Description\n\nChairs\nand tables\n\n"
                   "## Insight\n\nMake two chairs.\n\n")
    stem = str(tmp_path / "tmp" / "gen_quillon_2025-01-31_14-05-09_1")
    assert insight["generative_solve"].calls == [
        (("Chairs\nand tables", stem + ".mod", stem + ".dat"),
         {"iterations": 5, "return_statistics": True, "llm_provider": "ollama"})]
    assert insight["_run_solve"].calls == [((pathlib.Path(stem + ".mod"), pathlib.Path(stem + ".dat"), "gurobi"), {})]
    (request, model, data), kwargs = insight["generative_feedback"].calls[0]
    assert request == ("Translate the following optimization solution into clear, non-technical language "
                       "targeting a lay user. Include key findings and suggested next steps.\n\nSolution:\n"
                       '{\n  "objective_value": 2.0,\n  "status": "OPTIMAL"\n}')
    assert (model, data, kwargs) == (stem + ".mod", stem + ".dat", {"llm_provider": "ollama"})
    # a second run in the same second takes the next free pair
    assert run(["genai", "insight", "p", "--out-file", "r.md"]) == (0, "", "")
    assert insight["generative_solve"].calls[-1][0][1] == stem[:-1] + "2.mod"
    assert (tmp_path / "r.md").read_text().endswith("## Insight\n\nMake two chairs.\n")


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


def test_insight_with_a_file_named_tmp_raises_out_of_main(run, insight, tmp_path):
    (tmp_path / "tmp").write_text("not a directory")
    with pytest.raises(FileExistsError):
        run(["genai", "insight", "p"])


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
