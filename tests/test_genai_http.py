"""The generative commands against a local stand-in for the language-model
services (tests/support/llm_server.py): listings, chat with the retry loop,
feedback, a dead endpoint, a slow endpoint, and the handling of the API key.
No request leaves 127.0.0.1."""
import json
import logging
import time

import pytest

import quillon.wexcombe as wexcombe
from quillon.genai import _generative
from support.llm_server import LLMServer, Reply, chat_reply, dead_port

SECRET = "sk-test-0123456789-SECRET"
GEMINI_SECRET = "gm-test-9876543210-SECRET"
MODEL_TEXT = "dvar float x in 0..4;\nmaximize x;\nsubject to {\n}\n"
DATA_TEXT = "// no data\n"


@pytest.fixture
def cli(monkeypatch, capsys, tmp_path, caplog):
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                 "OPENAI_BASE_URL", "GEMINI_BASE_URL", "OLLAMA_HOST"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    monkeypatch.setenv("GEMINI_API_KEY", GEMINI_SECRET)
    monkeypatch.setenv("QUILLON_HTTP_CONNECT_TIMEOUT", "2")
    monkeypatch.setenv("QUILLON_HTTP_READ_TIMEOUT", "5")
    monkeypatch.chdir(tmp_path)
    caplog.set_level(logging.DEBUG, logger="quillon")

    def run(*argv):
        status = wexcombe.main(list(argv))
        out, err = capsys.readouterr()
        for text in (out, err, caplog.text):
            assert SECRET not in text and GEMINI_SECRET not in text
        return status, out, err

    return run


def no_key_in_urls(server):
    for r in server.requests:
        assert SECRET not in r.path and GEMINI_SECRET not in r.path


def fence(model, data):
    return f"Here you are.\n```opl\n{model}```\n\nand the data:\n```\n{data}```\n"


def test_openai_listing_sends_the_key_in_a_header(cli, monkeypatch):
    with LLMServer({("GET", "/v1/models"): Reply({"data": [{"id": "gpt-b"}, {"id": "gpt-a"}, {"id": "o1"}]})},
                   max_requests=2) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1/")
        assert cli("genai", "list-models") == (0, "gpt-a\ngpt-b\no1\n", "")
        assert cli("genai", "list-models", "openai", "--prefix", "gpt") == (0, "gpt-a\ngpt-b\n", "")
    assert [r.headers["Authorization"] for r in server.requests] == [f"Bearer {SECRET}"] * 2
    no_key_in_urls(server)


def test_gemini_listing_follows_pages(cli, monkeypatch):
    routes = {
        ("GET", "/v1beta/models?pageSize=1000"): Reply(
            {"models": [{"name": "models/gemini-pro"}, {"name": "models/embed-1"}], "nextPageToken": "p 2"}),
        ("GET", "/v1beta/models?pageSize=1000&pageToken=p%202"): Reply({"models": [{"name": "models/gemini-flash"}]}),
    }
    with LLMServer(routes, max_requests=2) as server:
        monkeypatch.setenv("GEMINI_BASE_URL", server.url + "/v1beta")
        assert cli("genai", "list-models", "google", "--prefix", "gemini") == (0, "gemini-flash\ngemini-pro\n", "")
    assert [r.headers["x-goog-api-key"] for r in server.requests] == [GEMINI_SECRET] * 2
    no_key_in_urls(server)


def test_ollama_listing(cli, monkeypatch):
    with LLMServer({("GET", "/api/tags"): Reply({"models": [{"name": "llama3.1:8b"}, {"name": "qwen2"}]})},
                   max_requests=1) as server:
        monkeypatch.setenv("OLLAMA_HOST", f"127.0.0.1:{server.port}")
        assert cli("genai", "list-models", "ollama") == (0, "llama3.1:8b\nqwen2\n", "")
        assert "Authorization" not in server.requests[0].headers


def test_dead_endpoint_gives_each_commands_status(cli, monkeypatch, tmp_path):
    port = dead_port()
    monkeypatch.setenv("OLLAMA_HOST", f"http://127.0.0.1:{port}")
    monkeypatch.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{port}/v1")
    status, out, err = cli("genai", "list-models", "ollama")
    assert (status, out) == (3, "")
    assert err.startswith(f"Error listing models for ollama: Ollama (http://127.0.0.1:{port}/api/tags): "
                          "cannot connect:")
    (tmp_path / "m.mod").write_text(MODEL_TEXT)
    (tmp_path / "m.dat").write_text(DATA_TEXT)
    status, out, err = cli("genai", "ask", "ok?", "--model-file", "m.mod", "--data-file", "m.dat")
    assert (status, out) == (4, "") and err.startswith("Error during generative_feedback: OpenAI (")
    status, out, err = cli("genai", "generate", "p", "--model-file", "g.mod", "--data-file", "g.dat")
    assert (status, out) == (4, "") and "cannot connect" in err
    assert not (tmp_path / "g.mod").exists()


def test_slow_endpoint_times_out(cli, monkeypatch):
    monkeypatch.setenv("QUILLON_HTTP_READ_TIMEOUT", "0.3")
    with LLMServer({("GET", "/v1/models"): Reply({"data": []}, delay=5)}, max_requests=1) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
        started = time.monotonic()
        status, out, err = cli("genai", "list-models")
        assert time.monotonic() - started < 3
    assert (status, out) == (3, "")
    assert err == (f"Error listing models for openai: OpenAI ({server.url}/v1/models): "
                   "timed out after 0.3 s waiting for the response\n")


@pytest.mark.parametrize("reply, message", [
    (Reply({"error": {"message": f"Incorrect API key provided: {SECRET}"}}, status=401),
     "answered HTTP 401: Incorrect API key provided: ***"),
    (Reply({"data": [{"id": "m" * 50}] * 100}), "the response is larger than 2000 bytes"),
    (Reply(raw=b"<html>not json</html>"), "answered with a body that is not JSON"),
    (Reply({"data": "nope"}), "answered a model list of an unexpected shape"),
])
def test_bad_answers_are_errors_without_the_key(cli, monkeypatch, reply, message):
    monkeypatch.setenv("QUILLON_HTTP_MAX_BYTES", "2000")
    with LLMServer({("GET", "/v1/models"): reply}, max_requests=1) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
        status, out, err = cli("genai", "list-models")
    assert (status, out) == (3, "") and message in err and err.count("\n") == 1


def test_redirects_are_not_followed(cli, monkeypatch):
    with LLMServer({}, max_requests=1) as elsewhere:
        routes = {("GET", "/v1/models"): Reply({}, status=302, headers={"Location": elsewhere.url + "/steal"})}
        with LLMServer(routes, max_requests=1) as server:
            monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
            status, _, err = cli("genai", "list-models")
    assert status == 3 and "HTTP 302" in err and "redirects are not followed" in err
    assert elsewhere.requests == []


def test_gemini_model_name_cannot_change_the_path(cli, monkeypatch, tmp_path):
    (tmp_path / "m.mod").write_text(MODEL_TEXT)
    (tmp_path / "m.dat").write_text(DATA_TEXT)
    with LLMServer({}, max_requests=1) as server:
        monkeypatch.setenv("GEMINI_BASE_URL", server.url + "/v1beta")
        status, _, err = cli("genai", "ask", "q", "--model-file", "m.mod", "--data-file", "m.dat",
                             "--provider", "google", "--llm-model", "../../admin?x=")
    assert status == 4 and "not a Gemini model name" in err and server.requests == []


def test_feedback_through_openai_and_gemini(cli, monkeypatch, tmp_path):
    (tmp_path / "m.mod").write_text(MODEL_TEXT)
    (tmp_path / "m.dat").write_text(DATA_TEXT)
    routes = {("POST", "/v1/chat/completions"): chat_reply("Looks **fine**."),
              ("POST", "/v1beta/models/gemini-2.0:generateContent"): Reply(
                  {"candidates": [{"content": {"parts": [{"text": "Also "}, {"text": "fine."}]}}]})}
    with LLMServer(routes, max_requests=2) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
        monkeypatch.setenv("GEMINI_BASE_URL", server.url + "/v1beta")
        status, out, err = cli("genai", "ask", "Is x bounded?", "--model-file", "m.mod", "--data-file", "m.dat")
        assert (status, err) == (0, "")
        assert json.loads(out) == {"feedback": "Looks **fine**.", "llm_model": "gpt-4o-mini", "provider": "openai"}
        status, out, err = cli("genai", "ask", "Is x bounded?", "--model-file", "m.mod", "--data-file", "m.dat",
                               "--provider", "google", "--llm-model", "gemini-2.0", "--out-file", "fb.json")
        assert (status, out, err) == (0, "", "")
    openai_req, gemini_req = server.requests
    body = openai_req.json()
    assert body["model"] == "gpt-4o-mini" and [m["role"] for m in body["messages"]] == ["system", "user"]
    assert "Is x bounded?" in body["messages"][1]["content"] and MODEL_TEXT in body["messages"][1]["content"]
    assert gemini_req.headers["x-goog-api-key"] == GEMINI_SECRET
    assert "systemInstruction" in gemini_req.json()
    assert json.loads((tmp_path / "fb.json").read_text())["feedback"] == "Also fine."
    no_key_in_urls(server)


def test_retry_loop_feeds_errors_back_and_writes_only_a_valid_pair(cli, monkeypatch, tmp_path):
    """The loop's own mechanics, with the validation (front end, generator,
    solve) replaced by a check that takes only the model "good"."""
    def validate(model, data, model_file, data_file):
        assert (model_file, data_file) == ("g.mod", "g.dat")
        if model != "good\n":
            raise SyntaxError(f"line 1: unexpected {model.strip()!r}")
        return {"status": "OPTIMAL", "objective_value": 7.0}

    monkeypatch.setattr(_generative, "_validate", validate)
    replies = [chat_reply("only prose, no code"), chat_reply(fence("bad\n", "d1\n")),
               chat_reply(fence("good\n", "d2\n"))]
    with LLMServer({("POST", "/v1/chat/completions"): replies}, max_requests=5) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
        status, _, err = cli("genai", "generate", "p", "--model-file", "g.mod", "--data-file", "g.dat",
                             "--iterations", "2")
        assert status == 4 and not (tmp_path / "g.mod").exists() and not (tmp_path / "g.dat").exists()
        assert err == ("Error during generative_solve: no valid model after 2 attempt(s); "
                       "last error: SyntaxError: line 1: unexpected 'bad'\n")
        server.routes[("POST", "/v1/chat/completions")] = [chat_reply(fence("bad\n", "d1\n")),
                                                           chat_reply(fence("good\n", "d2\n"))]
        status, out, err = cli("genai", "generate", "p", "--model-file", "g.mod", "--data-file", "g.dat")
    assert (status, err) == (0, "")
    stats = json.loads(out)
    assert stats["attempts"] == 2 and stats["objective_value"] == 7.0
    assert stats["errors"] == ["SyntaxError: line 1: unexpected 'bad'"]
    assert (tmp_path / "g.mod").read_text() == "good\n" and (tmp_path / "g.dat").read_text() == "d2\n"
    last = server.requests[-1].json()["messages"]
    assert [m["role"] for m in last] == ["system", "user", "assistant", "user"]
    assert "rejected: SyntaxError: line 1: unexpected 'bad'" in last[-1]["content"]
    assert SECRET not in out


def _generated_on_second_try(cli, monkeypatch, prompt, replies):
    """`genai generate` against a server answering with the two replies: the
    server and the statistics of a run that succeeded at the second attempt."""
    with LLMServer({("POST", "/v1/chat/completions"): replies}, max_requests=2) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
        status, out, err = cli("genai", "generate", prompt, "--model-file", "g.mod", "--data-file", "g.dat")
    assert (status, err) == (0, "")
    stats = json.loads(out)
    assert stats["attempts"] == 2
    return server, stats


def test_retry_loop_with_the_front_end(cli, monkeypatch, tmp_path):
    from support.cli import EXAMPLES

    with open(f"{EXAMPLES}/project_selection.mod") as f:
        model = f.read()
    with open(f"{EXAMPLES}/project_selection.dat") as f:
        data = f.read()
    replies = [chat_reply(fence("dvar float x in 0..;\nmaximize y +;\n", "\n")), chat_reply(fence(model, data))]
    server, stats = _generated_on_second_try(cli, monkeypatch, "projects", replies)
    assert stats["objective_value"] == pytest.approx(6.0)
    assert (tmp_path / "g.mod").read_text() == model
    assert "rejected: " in server.requests[1].json()["messages"][-1]["content"]


def test_retry_loop_feeds_back_generator_errors_with_their_place(cli, monkeypatch, tmp_path):
    bad = "dvar float+ x[1..2];\nminimize x[1];\nsubject to {\n  x[1] + x[3] >= 1;\n}\n"
    good = "dvar float+ x[1..2];\nminimize x[1];\nsubject to {\n  x[1] + x[2] >= 1;\n}\n"
    replies = [chat_reply(fence(bad, "\n")), chat_reply(fence(good, "\n"))]
    server, stats = _generated_on_second_try(cli, monkeypatch, "p", replies)
    assert stats["objective_value"] == pytest.approx(0.0)
    where = ("g.mod:4:12: Index [3] for 'x' is out of declared domain (3 not in [1..2])\n"
             "      x[1] + x[3] >= 1;\n               ^")
    assert stats["errors"] == ["SemanticError: " + where]
    assert "rejected: SemanticError: " + where in server.requests[1].json()["messages"][-1]["content"]


@pytest.mark.parametrize("results, accepted", [
    ({"status": "OPTIMAL", "objective_value": 1.0}, True),
    ({"status": "INFEASIBLE", "message": "no point"}, False),
    ({"status": "UNBOUNDED"}, False),
])
def test_only_a_pair_that_reaches_an_optimum_validates(monkeypatch, results, accepted):
    from quillon import _solve

    calls = []

    def solve_texts(model, data, solver, **names):
        calls.append(names)
        return results

    monkeypatch.setattr(_solve, "solve_texts", solve_texts)
    if accepted:
        assert _generative._validate("m", "d", "m.mod", "d.dat") is results
    else:
        with pytest.raises(ValueError, match=f"solved with status {results['status']}"):
            _generative._validate("m", "d", "m.mod", "d.dat")
    # a generated model may include no file
    assert calls == [{"model_name": "m.mod", "data_name": "d.dat", "include_dirs": ["-"]}]


@pytest.mark.parametrize("reply, blocks", [
    ("```\na\n```\ntext\n~~~opl\nb\n~~~\n```\nc", ["a\n", "b\n"]),
    ("no code", []),
    ("  ```opl\n  x\n  ```\n```\n\n```", ["  x\n", "\n"]),
])
def test_fenced_blocks_are_read_in_order(reply, blocks):
    assert _generative.extract_blocks(reply) == blocks


def test_model_written_text_is_never_executed(cli, monkeypatch, tmp_path):
    """Python in a reply reaches only the front end, which refuses it; nothing
    of the reply runs and no file is written."""
    from quillon import _frontend

    seen = []

    def front_end(model, data, solver="scipy", **names):
        seen.append((model, data, names))
        raise SyntaxError("unexpected token 'import'")

    def generate(model, data, model_name=None, data_name=None, state=None, script=True,
                 include_dirs=None, write=None):  # the in-process solve's entry
        return front_end(model, data, model_name=model_name, data_name=data_name)

    monkeypatch.setattr(_frontend, "compile_model", front_end)
    monkeypatch.setattr(_frontend, "generate", generate)
    payload = "import pathlib; pathlib.Path('PWNED').write_text('x')\n"
    with LLMServer({("POST", "/v1/chat/completions"): chat_reply(fence(payload, payload))}, max_requests=1) as s:
        monkeypatch.setenv("OPENAI_BASE_URL", s.url + "/v1")
        status, _, err = cli("genai", "generate", "p", "--model-file", "g.mod", "--data-file", "g.dat",
                             "--iterations", "1")
    assert status == 4 and "SyntaxError: unexpected token 'import'" in err
    assert seen == [(payload, payload, {"model_name": "g.mod", "data_name": "g.dat"})]
    assert sorted(p.name for p in tmp_path.iterdir()) == []


@pytest.mark.parametrize("base, message", [
    ("ftp://127.0.0.1/v1", "OPENAI_BASE_URL must be an http:// or https:// URL with a host"),
    ("http://user:hunter2pw@127.0.0.1/v1", "OPENAI_BASE_URL must not carry credentials"),
    ("http://127.0.0.1/v1?key=hunter2pw", "OPENAI_BASE_URL must not have a query or a fragment"),
    ("http://127.0.0.1:99999/v1", "OPENAI_BASE_URL is not a valid URL"),
])
def test_base_urls_are_checked_before_any_request(cli, monkeypatch, base, message):
    monkeypatch.setenv("OPENAI_BASE_URL", base)
    status, out, err = cli("genai", "list-models")
    assert (status, out) == (3, "") and message in err and "hunter2pw" not in err


@pytest.mark.parametrize("head_at_once", [False, True], ids=["status-line-trickles", "body-trickles"])
def test_a_trickling_server_cannot_outlast_the_deadline(cli, monkeypatch, head_at_once):
    # Every byte comes well within the read timeout, so only a deadline over
    # the whole request stops the client: connect 0.5 s + read 1 s.
    from support.llm_server import TrickleServer

    body = json.dumps({"data": [{"id": "m" * 40}] * 40}).encode()
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    monkeypatch.setenv("QUILLON_HTTP_CONNECT_TIMEOUT", "0.5")
    monkeypatch.setenv("QUILLON_HTTP_READ_TIMEOUT", "1")
    parts = dict(head=head, response=body) if head_at_once else dict(response=head + body)
    with TrickleServer(**parts, interval=0.05, max_seconds=30, max_connections=1) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
        started = time.monotonic()
        status, out, err = cli("genai", "list-models")
        elapsed = time.monotonic() - started
    assert (status, out) == (3, "")
    assert err == (f"Error listing models for openai: OpenAI ({server.url}/v1/models): "
                   "no complete response within 1.5 s\n")
    assert 1.4 < elapsed < 6
