"""The file and solve services of the command line and the start-up's
bindings: _read_text, _write_text, _run_solve, _export_py."""
import importlib
import inspect
import os
import pathlib

import pytest

import quillon
import quillon.wexcombe as wexcombe
from quillon.genai import _strategy_base


class S(str):
    pass


_ON_USE = {"generative_feedback": "quillon.genai._generative", "generative_solve": "quillon.genai._generative",
           "list_gemini_models": "quillon.genai._strategy_base", "list_ollama_models": "quillon.genai._strategy_base",
           "list_openai_models": "quillon.genai._strategy_base", "OPLIDE": "quillon.quillon_ide_bootstrap"}

_START_UP = """
import sys
import quillon.wexcombe as wexcombe
print([n for n in vars(wexcombe) if not n.startswith("__") or n == "__test__"])
print(sorted(m for m in {modules!r} if m in sys.modules))
for name in {names!r}:
    getattr(wexcombe, name)
print([n for n in vars(wexcombe) if not n.startswith("__") or n == "__test__"][-{count}:])
"""


def test_start_up_binds_the_names_in_order():
    from support.running import run_python

    # in a fresh interpreter: the tests here read (and so bind) the names bound on use
    names = list(reversed(_ON_USE))
    r = run_python(_START_UP.format(modules=sorted(set(_ON_USE.values())), names=names, count=len(names)))
    assert r.returncode == 0, r.stderr
    at_start, loaded, after_use = (eval(line) for line in r.stdout.splitlines())
    assert at_start == ["argparse", "json", "sys", "Path", "Optional", "solve", "OPLCompiler",
                        "_read_text", "_write_text", "_run_solve", "_export_py", "main", "_command_allocator",
                        "__test__"]
    # the generative layer and the IDE are imported when a name of theirs is read, and bound then
    assert loaded == []
    assert after_use == names
    for name, module in _ON_USE.items():
        assert getattr(wexcombe, name) is getattr(importlib.import_module(module), name)
    with pytest.raises(AttributeError, match="module 'quillon.wexcombe' has no attribute 'generative'"):
        wexcombe.generative
    assert wexcombe.solve is quillon.solve and wexcombe.list_openai_models is _strategy_base.list_openai_models
    assert wexcombe.__doc__.startswith("Command-line interface for Quillon.\n\nBehavior:\n")
    assert wexcombe.__test__ == {}


@pytest.mark.parametrize("name, signature, annotations", [
    ("_read_text", "(path: 'Path') -> 'str'", {"path": "Path", "return": "str"}),
    ("_write_text", "(path: 'Path', text: 'str') -> 'None'", {"path": "Path", "text": "str", "return": "None"}),
    ("_run_solve", "(model_path: 'Path', data_path: 'Optional[Path]', solver_key: 'str', "
                   "options: 'Optional[dict]' = None)",
     {"model_path": "Path", "data_path": "Optional[Path]", "solver_key": "str", "options": "Optional[dict]"}),
    ("main", "(argv: 'Optional[list[str]]' = None) -> 'int'", {"argv": "Optional[list[str]]", "return": "int"}),
])
def test_function_signatures(name, signature, annotations):
    f = getattr(wexcombe, name)
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, "quillon.wexcombe", None)
    assert str(inspect.signature(f)) == signature and f.__annotations__ == annotations


def test_read_text(tmp_path):
    p = tmp_path / "f.txt"
    p.write_bytes(b"\xef\xbb\xbfa\r\nb\rc\xc3\xa9")
    assert wexcombe._read_text(p) == "\ufeffa\nb\ncé" == wexcombe._read_text(path=str(p))
    p.write_bytes(b"")
    assert wexcombe._read_text(p) == ""
    p.write_bytes(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        wexcombe._read_text(p)
    with pytest.raises(FileNotFoundError):
        wexcombe._read_text(tmp_path / "none")
    for bad in [(), (p, p)]:
        with pytest.raises(TypeError):
            wexcombe._read_text(*bad)


def test_write_text(tmp_path):
    p = tmp_path / "f.txt"
    p.write_text("a much longer old content")
    assert wexcombe._write_text(text="é\n", path=p) is None
    assert p.read_bytes() == b"\xc3\xa9\n"
    for bad in [None, b"x", S("x")]:
        with pytest.raises(TypeError, match="text"):
            wexcombe._write_text(p, bad)
        with pytest.raises(TypeError):
            wexcombe._write_text(tmp_path / "new", bad)
    assert p.read_bytes() == b"\xc3\xa9\n" and not (tmp_path / "new").exists()
    with pytest.raises(FileNotFoundError, match="writing .*no/f failed: No such file or directory") as e:
        wexcombe._write_text(tmp_path / "no" / "f", "x")
    assert e.value.errno == 2 and not (tmp_path / "no").exists()
    # a write that fails leaves the file as it was, and no temporary beside it
    with pytest.raises(UnicodeEncodeError):
        wexcombe._write_text(p, "\ud800")
    assert p.read_bytes() == b"\xc3\xa9\n"
    assert sorted(os.listdir(tmp_path)) == ["f.txt"]


def test_run_solve_hands_texts_to_the_current_solve(monkeypatch):
    calls = []
    monkeypatch.setattr(wexcombe, "solve", lambda *a, **k: calls.append((a, k)) or "result")
    assert wexcombe._run_solve(pathlib.Path("a/m.mod"), None, "scipy") == "result"
    assert wexcombe._run_solve(solver_key="gurobi", data_path="", model_path="m") == "result"
    assert wexcombe._run_solve("m", pathlib.Path("d.dat"), "x") == "result"
    assert calls == [(("a/m.mod", None), {"solver": "scipy"}), (("m", None), {"solver": "gurobi"}),
                     (("m", "d.dat"), {"solver": "x"})]
    for key in [None, S("scipy")]:
        with pytest.raises(TypeError):
            wexcombe._run_solve("m", None, key)
    error = ValueError("bad")
    monkeypatch.setattr(wexcombe, "solve", lambda *a, **k: (_ for _ in ()).throw(error))
    with pytest.raises(ValueError) as caught:
        wexcombe._run_solve("m", None, "scipy")
    assert caught.value is error
    monkeypatch.delattr(wexcombe, "solve")
    with pytest.raises(NameError):
        wexcombe._run_solve("m", None, "scipy")


class FakeCompiler:
    calls = []
    result = (None, "code", None)

    def compile_model(self, *args, **kwargs):
        FakeCompiler.calls.append((args, kwargs))
        return FakeCompiler.result


@pytest.mark.parametrize("result, outcome", [
    ((1, "code", 2), "code"), ([1, None, 2], None), ((1, 2), ValueError), ((1, 2, 3, 4), ValueError),
    (5, TypeError), ((1, S("x"), 2), TypeError), ((1, b"x", 2), TypeError),
])
def test_export_py(tmp_path, monkeypatch, result, outcome):
    (tmp_path / "m.mod").write_text("model")
    (tmp_path / "e.dat").write_text("")
    monkeypatch.setattr(wexcombe, "OPLCompiler", FakeCompiler)
    FakeCompiler.calls, FakeCompiler.result = [], result
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            wexcombe._export_py(tmp_path / "m.mod", None, "scipy")
    else:
        assert wexcombe._export_py(tmp_path / "m.mod", None, "scipy") == outcome
    assert FakeCompiler.calls == [(("model", None), {"solver": "scipy", "model_name": str(tmp_path / "m.mod")})]


def test_export_py_reads_model_then_data(tmp_path, monkeypatch):
    monkeypatch.setattr(wexcombe, "OPLCompiler", FakeCompiler)
    FakeCompiler.calls, FakeCompiler.result = [], (0, "c", 0)
    (tmp_path / "m.mod").write_text("model")
    (tmp_path / "e.dat").write_text("")
    assert wexcombe._export_py(tmp_path / "m.mod", tmp_path / "e.dat", "gurobi") == "c"
    assert FakeCompiler.calls == [(("model", ""), {"solver": "gurobi", "model_name": str(tmp_path / "m.mod"),
                                                   "data_name": str(tmp_path / "e.dat")})]
    with pytest.raises(FileNotFoundError, match="none.mod"):
        wexcombe._export_py(tmp_path / "none.mod", tmp_path / "none.dat", "scipy")
    with pytest.raises(FileNotFoundError, match="none.dat"):
        wexcombe._export_py(tmp_path / "m.mod", tmp_path / "none.dat", "scipy")
    with pytest.raises(TypeError):
        wexcombe._export_py(tmp_path / "m.mod", None, None)
    assert len(FakeCompiler.calls) == 1


def test_run_as_the_main_program_ends_with_mains_status():
    from support.running import run_python

    r = run_python("""
        import sys, importlib.util, _imp
        sys.argv = ['quillon', 'genai']
        spec = importlib.util.find_spec('quillon.wexcombe')
        module = _imp.create_dynamic(spec)
        module.__package__, module.__spec__, module.__name__ = 'quillon', spec, '__main__'
        _imp.exec_dynamic(module)
        print('not reached')
    """)
    assert (r.returncode, r.stdout) == (2, "") and r.stderr.startswith("Error: 'quillon genai' needs one of"), r.stderr


def test_import_is_cheap_and_silent():
    from support.running import run_python

    r = run_python("""
        import sys, warnings
        warnings.simplefilter('error')
        import quillon.wexcombe
        heavy = {'numpy', 'scipy', 'tkinter', 'urllib.request', 'http.client', 'ssl', 'quillon.tamsworth'}
        print(sorted(heavy & set(sys.modules)))
    """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "[]\n", "")


def test_open_is_the_builtin_captured_at_start_up(tmp_path, monkeypatch):
    import builtins

    def refuse(*args, **kwargs):
        raise AssertionError("the replaced open was called")

    monkeypatch.setattr(builtins, "open", refuse)
    monkeypatch.setattr(wexcombe, "open", refuse, raising=False)
    wexcombe._write_text(tmp_path / "f", "text")
    assert wexcombe._read_text(tmp_path / "f") == "text"
