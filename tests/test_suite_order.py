"""The order the suite's cases are handed out in (support/schedule.py): the
order itself, the times recorded after a run, the recorded cases still there,
and xdist handing them out as scripts/test asks, so the long ones start at once
on workers of their own."""
import json
import os
import re
import subprocess
import sys

import pytest

from support.running import REPO
from support.schedule import FLOOR_SECONDS, case_id, longest_first, merged, recorded

TESTS = os.path.join(REPO, "tests")


@pytest.mark.parametrize("units, seconds, workers, want", [
    # one long unit per worker, then each worker's second unit a short one, then long and short in turn
    (["a", "b", "c", "d", "e", "f", "g"], {"c": 5, "e": 30, "a": 10, "g": 1}, 2, "eabdcfg"),
    # a unit of several cases weighs their sum
    (["a", "bc", "d", "e"], {"a": 5, "b": 3, "c": 3}, 1, "bcdae"),
    # more long units than short ones: the long ones go on after the short ones are used
    (["a", "b", "c", "d"], {"a": 1, "b": 2, "c": 3}, 1, "cdba"),
    # equal times keep the collection order
    (["a", "b", "c", "d"], {"a": 5, "c": 5}, 2, "acbd"),
    # nothing recorded, or only cases this run did not collect: the collection order
    (["a", "b", "c"], {}, 4, "abc"),
    (["a", "b", "c"], {"z": 100, "c": 3}, 1, "cab"),
])
def test_the_longest_units_go_first_one_to_each_worker(units, seconds, workers, want):
    order = longest_first([list(u) for u in units], seconds, workers)
    assert sorted(map("".join, order)) == sorted(units)
    assert "".join(map("".join, order)) == want


@pytest.mark.parametrize("reported, case", [
    ("tests/t.py::test_a", "tests/t.py::test_a"),
    ("tests/t.py::test_a@tests/t.py", "tests/t.py::test_a"),
    ("tests/t.py::test_a[x@y]", "tests/t.py::test_a[x@y]"),
    ("tests/t.py::test_a[x@y]@tests/t.py", "tests/t.py::test_a[x@y]"),
])
def test_a_reported_case_is_recorded_without_its_group(reported, case):
    assert case_id(reported) == case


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

def note(name):
    with open(os.environ["ORDER_LOG"], "a") as f:
        f.write(f"{os.environ['PYTEST_XDIST_WORKER']} {name}\\n")

@__import__("pytest").mark.parametrize("i", range(40))
def test_short(i):
    note(f"short{i}")

def test_long_a():
    note("long_a")
    time.sleep(0.5)

def test_long_b():
    note("long_b")
    time.sleep(0.5)
"""

SHARED = """import time

import pytest
from test_cases import note

@pytest.fixture(scope="module")
def made():
    note("made")

@pytest.mark.parametrize("i", range(6))
def test_shared(made, i):
    note(f"shared{i}")
    time.sleep(0.2)
"""

# the suite's own ordering hook, reading the recorded times of this folder
CONFTEST = """import importlib.util, os
spec = importlib.util.spec_from_file_location("suite_conftest", os.environ["SUITE_CONFTEST"])
suite = importlib.util.module_from_spec(spec)
spec.loader.exec_module(suite)
suite.DURATIONS = os.path.join(os.path.dirname(__file__), "durations.json")
pytest_collection_modifyitems = suite.pytest_collection_modifyitems
"""


def test_xdist_starts_each_long_case_first_on_a_worker_of_its_own(tmp_path):
    with open(os.path.join(REPO, "scripts", "test"), encoding="utf-8") as f:
        flags = re.search(r"--dist loadgroup --no-loadscope-reorder", f.read())
    assert flags, "scripts/test no longer hands the cases out by the recorded order"
    (tmp_path / "test_cases.py").write_text(CASES)
    (tmp_path / "test_shared.py").write_text(SHARED)
    (tmp_path / "conftest.py").write_text(CONFTEST)
    (tmp_path / "durations.json").write_text(json.dumps({"test_cases.py::test_long_a": 60.0,
                                                          "test_cases.py::test_long_b": 50.0}))
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    log = tmp_path / "order.log"
    env = dict(os.environ, ORDER_LOG=str(log), SUITE_CONFTEST=os.path.join(TESTS, "conftest.py"),
               PYTHONPATH=os.pathsep.join([TESTS, REPO]))
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "2",
                        *flags.group(0).split()], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    ran = {}
    for line in log.read_text().splitlines():
        worker, name = line.split()
        ran.setdefault(worker, []).append(name)
    assert sum(map(len, ran.values())) == 49, ran
    # in xdist's plain load mode the first worker is given a run of cases holding both long ones
    assert sorted(names[0] for names in ran.values()) == ["long_a", "long_b"], {w: n[:3] for w, n in ran.items()}
    # the cases sharing a fixture made once per file run on one worker, which makes it once
    shared = [w for w, names in ran.items() for n in names if n.startswith("shared") or n == "made"]
    assert len(shared) == 7 and len(set(shared)) == 1, ran
