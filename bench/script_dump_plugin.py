"""pytest plugin: records every script that generate_code returns during a test
run into $QUILLON_SCRIPT_DUMP (one file per test and call), for
bench/check_identical.py. Load with `-p script_dump_plugin` (bench/ on the path)."""
import hashlib
import os

import pytest

_DIR = os.environ.get("QUILLON_SCRIPT_DUMP")
_current = {"id": None, "n": 0}


def pytest_configure(config):
    if not _DIR:
        return
    os.makedirs(_DIR, exist_ok=True)
    from quillon.tamsworth import SciPyCSCCodeGenerator

    original = SciPyCSCCodeGenerator.__dict__["generate_code"]

    def generate_code(self, *a, **kw):
        text = original(self, *a, **kw)
        if _current["id"] is not None and isinstance(text, str):
            _current["n"] += 1
            key = hashlib.sha1(_current["id"].encode()).hexdigest()[:16] + f"_{_current['n']}"
            with open(os.path.join(_DIR, key + ".py"), "w", encoding="utf-8", errors="surrogatepass") as f:
                f.write(f"# test: {_current['id']}\n" + text)
        return text

    SciPyCSCCodeGenerator.generate_code = generate_code


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    _current["id"], _current["n"] = item.nodeid, 0
    yield
    _current["id"] = None
