"""pytest plugin for bench/check_identical.py: records the code lines of every
generator made during a test into $QUILLON_SCRIPT_DUMP, one file per
generator, at the test's end. It wraps the class's __new__ and leaves the
generator's own methods in place: replacing one (generate_code, say) would
turn the generator's direct paths off, and the comparison would see only the
general path. Load with `-p script_dump_plugin` (bench/ on the path)."""
import hashlib
import os

import pytest

_DIR = os.environ.get("QUILLON_SCRIPT_DUMP")
_made = []
_current = {"id": None}


def pytest_configure(config):
    if not _DIR:
        return
    os.makedirs(_DIR, exist_ok=True)
    from quillon.tamsworth import SciPyCSCCodeGenerator

    original = SciPyCSCCodeGenerator.__new__

    def new(cls, *a, **kw):
        obj = original(cls) if original is object.__new__ else original(cls, *a, **kw)
        _made.append(obj)
        return obj

    SciPyCSCCodeGenerator.__new__ = new


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    _current["id"] = item.nodeid
    _made.clear()
    yield
    if _DIR:
        key = hashlib.sha1(item.nodeid.encode()).hexdigest()[:16]
        for n, gen in enumerate(_made):
            lines = getattr(gen, "scipy_code_lines", None)
            if isinstance(lines, list) and all(isinstance(l, str) for l in lines) and lines:
                with open(os.path.join(_DIR, f"{key}_{n}.py"), "w", encoding="utf-8", errors="surrogatepass") as f:
                    f.write(f"# test: {item.nodeid}\n" + "\n".join(lines))
    _made.clear()
