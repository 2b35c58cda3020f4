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
from support.schedule import case_id, longest_first, merged, recorded


@pytest.fixture
def run():
    return run_script


# The cases that take longest, with the seconds each took when last measured;
# the order they give the run is support/schedule.py's. A run with
# QUILLON_RECORD_DURATIONS=1 writes the times it measured back into the file.
DURATIONS = os.path.join(os.path.dirname(__file__), "durations.json")
_measured = None  # {case id: seconds} while a run records


def _file_fixture(item):
    """Whether the case uses a fixture made once per file (or class)."""
    defs = getattr(getattr(item, "_fixtureinfo", None), "name2fixturedefs", {})
    return any(d.scope in ("module", "class", "package") for ds in defs.values() for d in ds)


def pytest_collection_modifyitems(config, items):
    # the cases of a file that share a fixture made once per file run on one worker, which makes it once
    units, group_of = [], {}
    for item in items:
        if _file_fixture(item):
            name = item.nodeid.split("::", 1)[0]
            if name not in group_of:
                group_of[name] = []
                units.append(group_of[name])
            group_of[name].append(item)
            item.add_marker(pytest.mark.xdist_group(name))
        else:
            units.append([item])
    seconds = recorded(DURATIONS)
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    ids = [[item.nodeid for item in unit] for unit in units]
    by_id = {item.nodeid: item for item in items}
    items[:] = [by_id[n] for unit in longest_first(ids, seconds, workers) for n in unit]


def pytest_sessionstart(session):
    global _measured
    # only the controller of an xdist run (or a run without workers) sees every case's report
    if os.environ.get("QUILLON_RECORD_DURATIONS") == "1" and not hasattr(session.config, "workerinput"):
        _measured = {}


def pytest_runtest_logreport(report):
    if _measured is not None:
        case = case_id(report.nodeid)
        _measured[case] = _measured.get(case, 0.0) + report.duration


def pytest_sessionfinish(session, exitstatus):
    if _measured:
        table = merged(recorded(DURATIONS), _measured, set(_measured))
        with open(DURATIONS, "w", encoding="utf-8") as f:
            json.dump(table, f, indent=0)
            f.write("\n")
