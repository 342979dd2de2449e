#!/usr/bin/env bash
# Builds the release library and prints the benchmark table: every case as
# bytes/s and as ratios to the streaming read and to its roofline bound, all
# measured in the same run. Extra arguments go to the benchmark binary, e.g.
#   scripts/bench.sh --benchmark_filter=Bf16
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset release -j "$(nproc)" --target qel_bench
./build/release/bench/qel_bench --benchmark_counters_tabular=true "$@"
