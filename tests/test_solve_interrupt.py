"""Ctrl-C during a long solve: the `quillon` command stops at once, without
waiting for the solver, with the line `Interrupted` and the status 130."""
import os
import random
import signal
import sys
import time

import pytest

from support.cli import LAUNCHER, clean_env
from support.terminal import default_sigint, started


def _market_split(folder, m=5, n=40, seed=3):
    # a market-split instance: a handful of rows over 40 binaries, far beyond
    # what branch and bound finishes in minutes
    rnd = random.Random(seed)
    a = [[rnd.randint(0, 99) for _ in range(n)] for _ in range(m)]
    mod, dat = folder / "split.mod", folder / "split.dat"
    mod.write_text(f"range R = 1..{m}; range C = 1..{n};\nint a[R][C] = ...; int b[R] = ...;\n"
                   "dvar boolean x[C]; dvar float+ sp[R]; dvar float+ sm[R];\n"
                   "minimize sum(i in R) (sp[i] + sm[i]);\n"
                   "subject to { forall(i in R) sum(j in C) a[i][j] * x[j] + sp[i] - sm[i] == b[i]; }\n")
    dat.write_text("a = [" + " ".join("[" + " ".join(map(str, r)) + "]" for r in a) + "];\n"
                   "b = [" + " ".join(str(sum(r) // 2) for r in a) + "];\n")
    return str(mod), str(dat)


def _cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


# the console script, and main() called by a program of its own (which must
# not be aborted by the solver's thread left in native code)
ENTRIES = {
    "launcher": [LAUNCHER],
    "main()": [sys.executable, "-c", "import sys; from quillon.wexcombe import main; sys.exit(main())"],
}


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to see the CPU time spent")
@pytest.mark.parametrize("entry", ENTRIES)
def test_ctrl_c_in_the_solver_ends_the_command_with_interrupted_and_130(tmp_path, entry):
    mod, dat = _market_split(tmp_path)
    with started([*ENTRIES[entry], "solve", mod, dat], env=clean_env(), cwd=tmp_path,
                 preexec_fn=default_sigint) as proc:
        deadline = time.monotonic() + 60
        # start-up, front end and generation take about a second of CPU time;
        # after four the solver has long been at work
        while _cpu_seconds(proc.pid) < 4 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert proc.poll() is None, proc.communicate()
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        assert time.monotonic() - sent < 10
    assert (proc.returncode, err) == (130, "Interrupted\n")
    if out:  # HiGHS was asked to stop and had a point: that point, as INTERRUPTED
        import json

        answer = json.loads(out)
        assert answer["status"] == "INTERRUPTED"
        deviation = sum(v for k, v in answer["solution"].items() if k.startswith(("sp_", "sm_")))
        assert answer["objective_value"] == pytest.approx(deviation) and answer["best_bound"] <= deviation
