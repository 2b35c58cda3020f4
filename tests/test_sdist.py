"""The source distribution as a user installs it: built from the checkout by
the build backend, unpacked, compiled and installed into a fresh virtual
environment (the build's own requirements read from the unpacked tree), and
run as a command outside the checkout on every bundled example, each answer
the one the checkout's own command gives.

The compile is the longest step of the suite when nothing is cached; it runs
as many jobs as the machine has cores and goes through the machine's compiler
cache (the unpacked tree laid out as the checkout, its environment in .venv and
its build in build/, so that every path the compile sees is the checkout's
relative to the build folder, as scripts/setup has the checkout's own build
hashed), so it takes a minute or less after scripts/setup has built the same
sources."""
import json
import os
import subprocess
import tarfile

from support.cli import run_quillon
from support.packaging import (build_env, build_requires, build_sdist, clean_env, examples, fresh_venv, pip,
                               solve_json, unpack)


def test_the_source_distribution_compiles_installs_and_solves_every_example(tmp_path):
    sdist = build_sdist(tmp_path / "dist")
    with tarfile.open(sdist) as tar:
        names = [m.name.split("/", 1)[1] for m in tar.getmembers() if "/" in m.name]
    # the generator's sources are all there, and nothing built in the checkout is
    assert any(n.startswith("src/tamsworth/rows/") and n.endswith(".cpp") for n in names), names
    assert not [n for n in names if n.endswith(".so") or n.split("/")[0] in ("build", ".venv")]

    work = tmp_path / "w"
    tree = unpack(sdist, work)
    # the environment in the tree's .venv and the build in its build/, as in the
    # checkout: the compile finds the checkout's own objects in the compiler cache
    python = fresh_venv(os.path.join(tree, ".venv"))
    env = build_env(work)
    pip(python, *build_requires(tree), env=env)
    pip(python, "--no-build-isolation", "--config-settings=build-dir=build", tree, env=env)

    bindir = os.path.dirname(python)
    run_env = clean_env(bindir + os.pathsep + "/usr/bin:/bin")
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    where = subprocess.run([python, "-c", "import quillon.tamsworth as t; print(t.__file__)"], cwd=outside,
                           env=run_env, capture_output=True, text=True, timeout=120)
    assert where.returncode == 0 and where.stdout.startswith(os.path.join(tree, ".venv")), (where.stdout, where.stderr)
    cases = examples(tree)
    assert len(cases) >= 5, cases
    for model, data in cases:
        got = solve_json(os.path.join(bindir, "quillon"), model, data, outside, run_env)
        answer = tmp_path / "answer.json"
        ref = run_quillon("solve", model, *([data] if data else []), "--out-file", str(answer))
        assert ref.returncode == 0, ref.stderr
        want = json.loads(answer.read_text())
        assert got["objective_value"] == want["objective_value"], model
        assert got["solution"] == want["solution"], model
