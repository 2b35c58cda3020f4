"""Building the package the way a user gets it: the source distribution made
from the checkout, unpacked, compiled into an environment of its own.

    build_sdist(out_dir)           the .tar.gz the build backend makes from the checkout
    unpack(sdist, into)            its top folder, unpacked into `into`
    fresh_venv(path, python)       a new virtual environment; its python
    build_env(work)                the environment for a compile: the machine's parallelism
                                   and its compiler cache (if any) with `work` as its base,
                                   so that paths below it are hashed relative to the build folder
    examples(root)                 (model, data or None) of each example under root/examples
    clean_env(path)                an environment with only PATH=path and HOME
    solve_json(quillon, model, data, cwd, env)
                                   the JSON answer of `quillon solve` run as a command
"""
import json
import os
import subprocess
import sys
import tarfile
import venv

from support.running import REPO


def build_sdist(out_dir):
    code = ("import sys; from scikit_build_core.build import build_sdist; "
            "print(build_sdist(sys.argv[1]))")
    r = subprocess.run([sys.executable, "-c", code, str(out_dir)], cwd=REPO, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    return os.path.join(out_dir, r.stdout.strip().splitlines()[-1])


def unpack(sdist, into):
    with tarfile.open(sdist) as tar:
        tops = {m.name.split("/", 1)[0] for m in tar.getmembers()}
        assert len(tops) == 1, tops
        tar.extractall(into, filter="data")
    return os.path.join(into, tops.pop())


def fresh_venv(path, python=None):
    if python:
        subprocess.run([python, "-m", "venv", str(path)], check=True, timeout=300)
    else:
        venv.EnvBuilder(with_pip=True).create(str(path))
    return os.path.join(path, "bin", "python")


def build_env(work):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    # as many compile jobs as the machine has cores for this process, unless the caller chose
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(len(os.sched_getaffinity(0))))
    # paths below the work folder are hashed relative to the build folder: a
    # tree laid out as the checkout compiles from the cache of the checkout's build
    env["CCACHE_BASEDIR"] = str(work)
    env["CCACHE_NOHASHDIR"] = "1"
    return env


def pip(python, *args, env=None, timeout=1800):
    r = subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *args],
                       capture_output=True, text=True, env=env, timeout=timeout)
    assert r.returncode == 0, (r.stdout + r.stderr)[-4000:]


def build_requires(tree):
    import tomllib

    with open(os.path.join(tree, "pyproject.toml"), "rb") as f:
        # scikit-build-core asks for CMake and Ninja itself in an isolated build
        return tomllib.load(f)["build-system"]["requires"] + ["cmake>=3.20", "ninja"]


def examples(root):
    folder = os.path.join(root, "examples")
    out = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".mod"):
            data = os.path.join(folder, name[:-4] + ".dat")
            out.append((os.path.join(folder, name), data if os.path.exists(data) else None))
    return out


def clean_env(path):
    return {"PATH": path, "HOME": os.environ.get("HOME", "/tmp"), "LANG": "C.UTF-8"}


def solve_json(quillon, model, data, cwd, env):
    """The answer of `quillon solve` as JSON, through --out-file (a model run by its scripts prints their
    output on standard output)."""
    out = os.path.join(cwd, "answer.json")
    r = subprocess.run([quillon, "solve", model] + ([data] if data else []) + ["--out-file", out], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, (model, r.stderr[-2000:])
    with open(out, encoding="utf-8") as f:
        return json.load(f)
