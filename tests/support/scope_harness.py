"""Runs Python code against a copy of the package whose tamsworth module
carries a test handler body: a CMake target that links a C++ file under
tests/cpp (defining the module's handler body) with the tamsworth objects in
place of the handler's entry, written to <build>/<file stem>/quillon.

    build_harness(tmp_dir, cpp_file) -> str
        Copies the package, with that module in place of the shipped
        tamsworth, into <tmp_dir>/quillon and returns tmp_dir. Fails the
        calling test when the module is missing or older than the shipped one
        (build first).
    run_in_harness(harness_dir, code, prelude="")
        Runs prelude + dedented code with the copy first on sys.path (and
        tests/, tests/support/ after it); fails the test with the output when
        the code does not exit 0.

The shipped module is never touched: a second tamsworth cannot be loaded into
the test process itself."""
import glob
import os
import shutil
import subprocess
import sys
import textwrap

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PKG_ROOT = os.environ.get("QUILLON_PKG_ROOT", REPO)
BUILD = os.environ.get("QUILLON_BUILD_DIR", os.path.join(REPO, "build"))


def build_harness(tmp_dir, cpp_file):
    tmp_dir = str(tmp_dir)
    stem = os.path.splitext(os.path.basename(cpp_file))[0]
    built = glob.glob(os.path.join(BUILD, stem, "quillon", "tamsworth*.so"))
    shipped = glob.glob(os.path.join(PKG_ROOT, "quillon", "tamsworth*.so"))
    assert built, "the test module of %s is missing: build the CMake targets" % stem
    assert shipped and os.path.getmtime(built[0]) >= os.path.getmtime(shipped[0]) - 1, \
        "the test module of %s is older than quillon.tamsworth: rebuild" % stem
    pkg = os.path.join(tmp_dir, "quillon")
    os.makedirs(pkg, exist_ok=True)
    for f in glob.glob(os.path.join(PKG_ROOT, "quillon", "*")):
        if os.path.isfile(f) and "tamsworth" not in os.path.basename(f):
            shutil.copy(f, pkg)
        elif os.path.isdir(f) and os.path.basename(f) != "__pycache__":
            shutil.copytree(f, os.path.join(pkg, os.path.basename(f)), ignore=shutil.ignore_patterns("__pycache__"),
                            dirs_exist_ok=True)
    shutil.copy(built[0], pkg)
    return tmp_dir


def run_in_harness(harness_dir, code, prelude="", timeout=300):
    env = dict(os.environ)
    tests = os.path.join(REPO, "tests")
    env["PYTHONPATH"] = os.pathsep.join([harness_dir, tests])
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=harness_dir, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout
