"""The command line's solve, generate and insight paths end to end in
subprocesses, with a stand-in front end that takes a model already parsed
(JSON of the model AST) and compiles it with the real generator; the
language-model services are the local stand-in server."""
import json
import os

import pytest

from support.cli import REPO, run_main
from support.llm_server import LLMServer, chat_reply
from support.stand_in_front_end import package_with_stand_in

with open(os.path.join(REPO, "examples", "project_selection.json"), encoding="utf-8") as f:
    EXAMPLE = json.load(f)
MODEL = json.dumps({"model": EXAMPLE["model"]})
DATA = json.dumps(EXAMPLE["data"])


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    return package_with_stand_in(tmp_path_factory.mktemp("pkg"))


@pytest.fixture
def files(tmp_path):
    (tmp_path / "p.mod").write_text(MODEL, encoding="utf-8")
    (tmp_path / "p.dat").write_text(DATA, encoding="utf-8")
    return tmp_path


def test_solve_prints_clean_json_of_the_optimum(package, files):
    r = run_main(package, "solve", "p.mod", "p.dat", cwd=files)
    assert (r.returncode, r.stderr) == (0, "")
    results = json.loads(r.stdout)
    assert results["status"] == "OPTIMAL" and results["objective_value"] == pytest.approx(6.0)
    assert results["solution"] == {"pick_bridge": 1.0, "pick_harbour": 0.0, "pick_school": 1.0, "pick_tunnel": 0.0}
    r = run_main(package, "solve", "p.mod", "--out", "py", cwd=files)
    assert r.returncode == 0 and r.stdout.startswith("import numpy as np\n")


def test_solve_failures_of_the_front_end_and_the_solver(package, files):
    (files / "bad.mod").write_text("not json", encoding="utf-8")
    r = run_main(package, "solve", "bad.mod", cwd=files)
    assert (r.returncode, r.stdout) == (1, "") and r.stderr.startswith("Error during solve/export: Expecting value")
    infeasible = {"model": {"declarations": [{"type": "dvar", "name": "v", "var_type": "float"}],
                            "objective": {"type": "minimize", "expression": {"type": "name", "value": "v"}},
                            "constraints": []}}
    (files / "unb.mod").write_text(json.dumps(infeasible), encoding="utf-8")
    r = run_main(package, "solve", "unb.mod", cwd=files)
    assert r.returncode == 0 and json.loads(r.stdout)["status"] in ("UNBOUNDED", "INFEASIBLE")


def fenced(model, data):
    return f"The model:\n```json\n{model}\n```\nIts data:\n```json\n{data}\n```\n"


def test_generate_and_insight_against_the_local_server(package, tmp_path):
    replies = [chat_reply(fenced("{broken", DATA)), chat_reply(fenced(MODEL, DATA)),
               chat_reply(fenced(MODEL, DATA)), chat_reply("You should pick the bridge and the school.")]
    with LLMServer({("POST", "/v1/chat/completions"): replies}, max_requests=4) as server:
        env = {"OPENAI_API_KEY": "sk-local-test-key", "OPENAI_BASE_URL": server.url + "/v1"}
        r = run_main(package, "genai", "generate", "pick projects", "--model-file", "g.mod", "--data-file", "g.dat",
                     cwd=tmp_path, **env)
        assert (r.returncode, r.stderr) == (0, "")
        stats = json.loads(r.stdout)
        assert stats["attempts"] == 2 and stats["objective_value"] == pytest.approx(6.0)
        assert len(stats["errors"]) == 1 and stats["errors"][0].startswith("JSONDecodeError: ")
        assert (tmp_path / "g.mod").read_text().strip() == MODEL
        (tmp_path / "temporary").mkdir()
        r = run_main(package, "genai", "insight", "pick projects", cwd=tmp_path, TMPDIR=tmp_path / "temporary", **env)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("# GenAI Insight\n\n## Problem Description\n\npick projects\n\n## Insight\n\n"
                        "You should pick the bridge and the school.\n\n")
    # the generated pair lived in a folder of its own, removed at the end; the working folder is untouched
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.dat", "g.mod", "temporary"]
    assert list((tmp_path / "temporary").iterdir()) == []
    feedback_request = server.requests[-1].json()["messages"][-1]["content"]
    assert feedback_request.startswith("Translate the following optimization solution")
    assert '"objective_value": 6.0' in feedback_request
    assert all("sk-local-test-key" not in r.path for r in server.requests)


def test_ide_debug_logs_each_generator_message_once(package, files):
    r = run_main(package, "ide", "--debug", stdin="open p.mod p.dat\nsolve\n", cwd=files)
    assert r.returncode == 0
    assert json.loads(r.stdout.split("\n", 1)[1])["objective_value"] == pytest.approx(6.0)
    lines = [l for l in r.stderr.splitlines() if "Entering _build_constraints" in l]
    assert lines == ["[DEBUG] quillon.tamsworth: [SciPyCSCCodeGenerator] Entering _build_constraints"]
