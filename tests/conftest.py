"""Fixtures of the suite. Helpers shared between test files live in
tests/support/; the names below are re-exported for test files that import
them from here."""
import pytest

from support.running import (BUILD, PKG_ROOT, REPO, generate, handler_encodes_constraints,  # noqa: F401
                             needs_constraint_forms, run_python, run_script, solve)


@pytest.fixture
def run():
    return run_script
