#!/usr/bin/env bash
# Runs the transportation benchmark of the constraint handler side by side with
# PuLP (the peers come with the project's bench extra).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup >/dev/null
.venv/bin/python -m pip install -q '.[bench]' --no-build-isolation --config-settings=cmake.define.QUILLON_TEST_MODULES=ON >/dev/null
PYTHONPATH="$PWD" exec .venv/bin/python bench/bench_handler_transport.py "$@"
