"""A copy of the package whose tamsworth module carries a test handler body
(a CMake target that links the generator's objects with a C++ file of
tests/cpp in place of the handler's entry), and Python code run against that
copy in a separate interpreter.

    harness_package(tmp_dir, target_dir) -> str
        Copies the package (everything but the shipped tamsworth) into
        <tmp_dir>/quillon, adds the module built into <build>/<target_dir>/quillon
        and returns tmp_dir. Fails when that module is missing or older than
        the shipped quillon.tamsworth (build first).
    run_in_harness(harness_dir, code, prelude="", timeout=300) -> stdout
        Runs prelude + dedented code with the copy first on sys.path (and
        tests/ after it, so `support.<module>` imports); fails the test with
        the output when the code does not exit 0.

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


def harness_package(tmp_dir, target_dir):
    tmp_dir = str(tmp_dir)
    built = glob.glob(os.path.join(BUILD, target_dir, "quillon", "tamsworth*.so"))
    shipped = glob.glob(os.path.join(PKG_ROOT, "quillon", "tamsworth*.so"))
    assert built, f"the test module is missing: build the CMake target that writes {target_dir}/quillon"
    assert shipped and os.path.getmtime(built[0]) >= os.path.getmtime(shipped[0]) - 1, \
        f"the test module in {target_dir} is older than quillon.tamsworth: rebuild"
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
    env["PYTHONPATH"] = os.pathsep.join([harness_dir, os.path.join(REPO, "tests")])
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=harness_dir, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout
