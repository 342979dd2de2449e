#!/usr/bin/env bash
# Builds the release library and runs the benchmarks: every case as bytes/s
# and as ratios to the streaming read and to its roofline bound, all
# measured in the same run.
#
#   scripts/bench.sh          the headline cases (a few minutes)
#   scripts/bench.sh --full   every case (over half an hour)
#
# The cases run at the level the library detects; on a processor with
# AVX-512 the products and attention then run again at QEL_NATIVE_ISA=avx2,
# in a second process, since the level is fixed once per process. Each run
# also goes to build/release/bench/results/<level>.json, and with
# python3-matplotlib installed the runs are drawn into
# build/release/bench/results/chart.png (scripts/bench_chart.py).
# Other arguments go to the benchmark binary; with a --benchmark_filter only
# the first run is made, e.g.
#   scripts/bench.sh --benchmark_filter=Bf16
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset release -j "$(nproc)" --target qel_bench
bench=./build/release/bench/qel_bench
results=build/release/bench/results
rm -rf "$results"
mkdir -p "$results"

filtered=no
for arg in "$@"; do
  case "$arg" in --benchmark_filter*) filtered=yes ;; esac
done
level=detected
[ -n "${QEL_NATIVE_ISA:-}" ] && level="$QEL_NATIVE_ISA"
"$bench" --benchmark_counters_tabular=true --benchmark_out="$results/$level.json" \
  --benchmark_out_format=json "$@"
if [ "$filtered" = no ] && [ -z "${QEL_NATIVE_ISA:-}" ] &&
  grep -qw avx512f /proc/cpuinfo && grep -qw avx512bw /proc/cpuinfo; then
  echo
  echo "=== the products and attention again at QEL_NATIVE_ISA=avx2"
  QEL_NATIVE_ISA=avx2 "$bench" --decode-bound --benchmark_counters_tabular=true \
    --benchmark_out="$results/avx2.json" --benchmark_out_format=json "$@"
fi

# Debian's matplotlib lives with the system interpreter.
for python in python3 /usr/bin/python3; do
  if "$python" -c 'import matplotlib' 2>/dev/null; then
    # The detected level first, then avx2.
    "$python" scripts/bench_chart.py $(ls "$results"/*.json | sort -r) -o "$results/chart.png"
    exit 0
  fi
done
echo "no chart: install python3-matplotlib to draw $results/chart.png"
