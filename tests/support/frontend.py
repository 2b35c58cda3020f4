"""Skip marker for tests that need the OPL front end (quillon.quillon_core)."""
import importlib

import pytest


def front_end_available():
    try:
        importlib.import_module("quillon.quillon_core")
    except ModuleNotFoundError as e:
        if e.name == "quillon.quillon_core":
            return False
        raise
    return True


needs_front_end = pytest.mark.skipif(
    not front_end_available(),
    reason="the OPL front end quillon.quillon_core is not built yet; these tests run once it is")
