"""Fixtures of the suite. Helpers shared between test files live in
tests/support/; the names below are re-exported for test files that import
them from here."""
import json
import os

import pytest

# Every sum term that the generator's direct path answers is also evaluated
# through the evaluator and the two results compared (a difference raises),
# here and in the scripts and commands the tests start.
os.environ.setdefault("QUILLON_DIRECT_TERMS", "check")
# Every tree the front end hands over is checked against the node table
# (quillon_core.check_tree), here and in the scripts and commands the tests start.
os.environ.setdefault("QUILLON_CHECK_TREE", "1")

from support.running import BUILD, PKG_ROOT, REPO, generate, run_python, run_script, solve  # noqa: F401
from support.schedule import longest_first, merged, recorded


@pytest.fixture
def run():
    return run_script


# The cases that take longest, with the seconds each took when last measured;
# the order they give the run is support/schedule.py's. A run with
# QUILLON_RECORD_DURATIONS=1 writes the times it measured back into the file.
DURATIONS = os.path.join(os.path.dirname(__file__), "durations.json")
_measured = None  # {case id: seconds} while a run records


def pytest_collection_modifyitems(config, items):
    seconds = recorded(DURATIONS)
    if seconds:
        order = longest_first([item.nodeid for item in items], seconds)
        items[:] = [items[i] for i in order]


def pytest_sessionstart(session):
    global _measured
    # only the controller of an xdist run (or a run without workers) sees every case's report
    if os.environ.get("QUILLON_RECORD_DURATIONS") == "1" and not hasattr(session.config, "workerinput"):
        _measured = {}


def pytest_runtest_logreport(report):
    if _measured is not None:
        _measured[report.nodeid] = _measured.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session, exitstatus):
    if _measured:
        table = merged(recorded(DURATIONS), _measured, set(_measured))
        with open(DURATIONS, "w", encoding="utf-8") as f:
            json.dump(table, f, indent=0)
            f.write("\n")
