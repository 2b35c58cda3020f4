"""A seeded slice of the fuzzing driver (scripts/fuzz): random closed-form
models and damaged models in child processes. No child may crash or hang,
every closed-form script must report its optimum, every failure must be an
ordinary Python exception and every returned script must run."""
import json
import os
import subprocess
import sys

import pytest

from support.running import REPO


@pytest.mark.parametrize("seed", [11, 12])
def test_fuzz_slice_finds_nothing(seed):
    r = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "fuzz"), "--cases", "600", "--seed", str(seed),
                        "--jobs", "2", "--case-timeout", "120"], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-2000:]
    lines = r.stdout.splitlines()
    assert lines[0].startswith("cases: 600 of 600") and lines[2] == "findings: 0", r.stdout
    outcomes = json.loads(lines[1][len("outcomes: "):])
    assert outcomes["closed:ok"] == 300
    assert outcomes.get("mutated:ran:OPTIMAL", 0) > 0 and outcomes.get("mutated:gen:SemanticError", 0) > 0
