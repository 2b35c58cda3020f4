#!/usr/bin/env bash
# Runs the transportation benchmark of the constraint handler side by side with
# PuLP. Installs Debian's python3-pulp first when it is missing (the tests never
# need it).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! /usr/bin/python3 -c "import pulp" 2>/dev/null; then
  apt-get install -y python3-pulp >/dev/null || { apt-get update >/dev/null && apt-get install -y python3-pulp >/dev/null; }
fi
scripts/setup >/dev/null
PYTHONPATH="$PWD" exec /usr/bin/python3 bench/bench_handler_transport.py "$@"
