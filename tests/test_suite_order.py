"""The order the suite's cases are handed out in (support/schedule.py): the
order itself, the times recorded after a run, the recorded cases still there,
and xdist handing them out as scripts/test asks, so the long ones start at once
on workers of their own."""
import os
import re
import subprocess
import sys

import pytest

from support.running import REPO
from support.schedule import FLOOR_SECONDS, longest_first, merged, recorded

TESTS = os.path.join(REPO, "tests")


@pytest.mark.parametrize("ids, seconds, want", [
    # longest first, each followed by the next short case in collection order
    ("abcdef", {"c": 5, "e": 30, "a": 10}, "ebadcf"),
    # more long cases than short ones: the long ones run on after the short ones are used
    ("abcd", {"a": 1, "b": 2, "c": 3}, "cdba"),
    # equal times keep the collection order
    ("abcd", {"a": 5, "c": 5}, "abcd"),
    # nothing recorded, or only cases this run did not collect: the collection order
    ("abc", {}, "abc"),
    ("abc", {"z": 100, "c": 3}, "cab"),
])
def test_the_longest_cases_go_first_each_beside_a_short_one(ids, seconds, want):
    order = longest_first(list(ids), seconds)
    assert sorted(order) == list(range(len(ids)))
    assert "".join(ids[i] for i in order) == want


def test_a_run_records_its_long_cases_and_keeps_the_times_of_cases_it_did_not_run():
    old = {"a": 20.0, "b": 15.0, "gone": 30.0}
    measured = {"a": 5.0, "c": FLOOR_SECONDS + 2.04, "d": 3.0, "gone": FLOOR_SECONDS}
    table = merged(old, measured, set(measured))
    # a fell below the floor, d never reached it; b did not run; the rest as measured, longest first
    assert list(table.items()) == [("b", 15.0), ("c", FLOOR_SECONDS + 2.0), ("gone", FLOOR_SECONDS)]


def test_every_recorded_case_is_a_test_of_the_suite():
    seconds = recorded(os.path.join(TESTS, "durations.json"))
    assert seconds, "tests/durations.json holds no case"
    for case, took in seconds.items():
        path, _, name = case.partition("::")
        func = re.match(r"\w+", name).group(0)
        assert os.path.isfile(os.path.join(REPO, path)), case
        with open(os.path.join(REPO, path), encoding="utf-8") as f:
            assert re.search(rf"^def {func}\(", f.read(), re.M), case
        assert took >= FLOOR_SECONDS, case


CASES = """import os, time

def _note(name):
    with open(os.environ["ORDER_LOG"], "a") as f:
        f.write(f"{os.environ['PYTEST_XDIST_WORKER']} {name}\\n")

@__import__("pytest").mark.parametrize("i", range(40))
def test_short(i):
    _note(f"short{i}")

def test_long_a():
    _note("long_a")
    time.sleep(0.5)

def test_long_b():
    _note("long_b")
    time.sleep(0.5)
"""

CONFTEST = """from support.schedule import longest_first

def pytest_collection_modifyitems(config, items):
    seconds = {"test_cases.py::test_long_a": 60.0, "test_cases.py::test_long_b": 50.0}
    order = longest_first([item.nodeid for item in items], seconds)
    items[:] = [items[i] for i in order]
"""


def test_xdist_starts_each_long_case_first_on_a_worker_of_its_own(tmp_path):
    with open(os.path.join(REPO, "scripts", "test"), encoding="utf-8") as f:
        flags = re.search(r"--dist load --maxschedchunk 1", f.read())
    assert flags, "scripts/test no longer hands the cases out one at a time"
    (tmp_path / "test_cases.py").write_text(CASES)
    (tmp_path / "conftest.py").write_text(CONFTEST)
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    log = tmp_path / "order.log"
    env = dict(os.environ, ORDER_LOG=str(log), PYTHONPATH=TESTS)
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "2",
                        *flags.group(0).split(), "test_cases.py"], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    ran = {}
    for line in log.read_text().splitlines():
        worker, name = line.split()
        ran.setdefault(worker, []).append(name)
    assert sum(map(len, ran.values())) == 42, ran
    # without one case at a time the first worker is given a run of cases holding both long ones
    assert sorted(names[0] for names in ran.values()) == ["long_a", "long_b"], {w: n[:3] for w, n in ran.items()}
