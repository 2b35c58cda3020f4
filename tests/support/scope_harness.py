"""Builds a copy of the package whose tamsworth module carries a test handler
body (a C++ file under tests/cpp that installs a HandlerBodyRegistrar), and runs
Python code against that copy in a separate interpreter.

    build_harness(tmp_dir, cpp_file) -> str
        Links the built objects of tamsworth (build/ must be current) with
        `cpp_file` into <tmp_dir>/quillon and returns tmp_dir. Skips the
        calling test (pytest.skip) when the build directory or g++ is missing
        or older than the sources.
    run_in_harness(harness_dir, code, prelude="")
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
import sysconfig
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "build")
OBJ_DIR = os.path.join(BUILD, "CMakeFiles", "tamsworth.dir", "src", "tamsworth")


def build_harness(tmp_dir, cpp_file):
    tmp_dir = str(tmp_dir)
    objects = sorted(glob.glob(os.path.join(OBJ_DIR, "*.cpp.o")))
    qcore = os.path.join(BUILD, "libqcore.a")
    if not objects or not os.path.exists(qcore) or shutil.which("g++") is None:
        pytest.skip("needs the CMake build directory and g++")
    srcs = glob.glob(os.path.join(REPO, "src", "tamsworth", "*.cpp"))
    if len(srcs) != len(objects):
        pytest.skip("the build directory does not match the sources; build first")
    for o in objects:
        src = os.path.join(REPO, "src", "tamsworth", os.path.basename(o)[:-2])
        if not os.path.exists(src) or os.path.getmtime(src) > os.path.getmtime(o):
            pytest.skip("the build directory is older than the sources; build first")
    pkg = os.path.join(tmp_dir, "quillon")
    os.makedirs(pkg, exist_ok=True)
    for f in glob.glob(os.path.join(REPO, "quillon", "*")):
        if os.path.isfile(f) and "tamsworth" not in os.path.basename(f):
            shutil.copy(f, pkg)
        elif os.path.isdir(f) and os.path.basename(f) != "__pycache__":
            shutil.copytree(f, os.path.join(pkg, os.path.basename(f)), ignore=shutil.ignore_patterns("__pycache__"),
                            dirs_exist_ok=True)
    flags = ["-std=gnu++20", "-O1", "-fPIC", "-fvisibility=hidden", "-ffp-contract=off", "-fno-fast-math",
             "-I" + os.path.join(REPO, "src", "tamsworth"), "-I" + os.path.join(REPO, "src", "core"),
             "-isystem", sysconfig.get_paths()["include"]]
    harness_o = os.path.join(tmp_dir, "harness.o")
    target = os.path.join(pkg, "tamsworth" + sysconfig.get_config_var("EXT_SUFFIX"))
    for cmd in (["g++", *flags, "-c", cpp_file, "-o", harness_o],
                ["g++", "-shared", "-o", target, *objects, harness_o, qcore]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    return tmp_dir


def run_in_harness(harness_dir, code, prelude="", timeout=300):
    env = dict(os.environ)
    tests = os.path.join(REPO, "tests")
    env["PYTHONPATH"] = os.pathsep.join([harness_dir, tests])
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=harness_dir, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout
