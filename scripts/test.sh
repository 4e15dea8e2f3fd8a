#!/usr/bin/env bash
# Installs what is missing, checks the includes against the declared dependencies, builds with the
# given preset (default: dev) and runs every test: unit, end-to-end and packaging.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
bash scripts/deps.sh
python3 scripts/check_includes.py
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j2
