"""Ctrl-C during a long solve: the `quillon` command stops at once and says
what it was doing, in one line, instead of waiting for the solver."""
import os
import random
import signal
import subprocess
import time

import pytest

from support.cli import LAUNCHER, clean_env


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


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to see the CPU time spent")
def test_ctrl_c_in_the_solver_ends_the_command_with_a_line_saying_so(tmp_path):
    mod, dat = _market_split(tmp_path)
    proc = subprocess.Popen([LAUNCHER, "solve", mod, dat], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=clean_env())
    try:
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
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out) == (1, "")
    assert err == ("Error during solve/export: interrupted while the solver (HiGHS) was solving the model "
                   "(50 columns, 5 rows)\n")
