#!/usr/bin/env bash
# Builds the micro-benchmarks with the release preset's flags (in build/bench-release) and runs them.
#
#   bench/micro.sh                                   # all of them
#   bench/micro.sh --benchmark_filter=Template       # any Google Benchmark option is passed on
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
cmake --preset release -B build/bench-release -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=ON >/dev/null
cmake --build build/bench-release --target tolvane_micro -j2
exec build/bench-release/bench/tolvane_micro --benchmark_min_time=0.2 "$@"
