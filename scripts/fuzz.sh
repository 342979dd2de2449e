#!/usr/bin/env bash
# Runs the libFuzzer targets and prints, for each, its executions, rate and
# outcome.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS (default 60) is each target's total time, split evenly over the
# instruction-set levels in QEL_FUZZ_LEVELS (default "detected avx2 scalar";
# the level is fixed once per process). TARGETs are bf16 mxfp4 p12 attn delta
# sample file (default: all, one after another). Each run starts from the
# seeds in tests/fuzz/corpus/TARGET and from the target's working corpus in
# build/fuzz/corpus/TARGET, which it extends and which is kept between runs.
# Logs go to build/fuzz/logs, failing inputs to build/fuzz/artifacts/TARGET.
#
# Builds the fuzz preset first (clang and its libFuzzer runtime: Debian's
# clang and libclang-rt-14-dev) unless QEL_FUZZ_BUILD=0. QEL_FUZZ_DIR names
# another build tree of that preset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(bf16 mxfp4 p12 attn delta sample file)
read -r -a levels <<<"${QEL_FUZZ_LEVELS:-detected avx2 scalar}"
dir=${QEL_FUZZ_DIR:-$root/build/fuzz}

if [ "${QEL_FUZZ_BUILD:-1}" != 0 ]; then
  cmake --preset fuzz >/dev/null
  nice -n 5 cmake --build --preset fuzz -j "${JOBS:-2}"
fi

per=$((seconds / ${#levels[@]}))
[ "$per" -lt 1 ] && per=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for target in "${targets[@]}"; do
  target=${target#fuzz_}
  bin="$dir/tests/fuzz/fuzz_$target"
  seeds="$root/tests/fuzz/corpus/$target"
  corpus="$dir/corpus/$target"
  artifacts="$dir/artifacts/$target"
  work="$dir/work/$target"  # the file target writes its test files here
  mkdir -p "$corpus" "$artifacts" "$work" "$dir/logs"
  [ -x "$bin" ] || { echo "fuzz_$target: no such target ($bin)"; failed=1; continue; }
  total_runs=0
  total_ms=0
  outcome=ok
  for level in "${levels[@]}"; do
    log="$dir/logs/$target-$level.log"
    isa=(env -u QEL_NATIVE_ISA)
    [ "$level" != detected ] && isa=(env QEL_NATIVE_ISA="$level")
    rc=0
    start=$(date +%s%N)
    (cd "$work" && "${isa[@]}" "$bin" -max_total_time="$per" -timeout=60 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds") >"$log" 2>&1 ||
      rc=$?
    ms=$((($(date +%s%N) - start) / 1000000))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ "$rc" -eq 0 ]; then
      printf '  fuzz_%-7s %-8s %6s s %9s runs %6d/s  ok\n' "$target" "$level" \
        "$((ms / 1000)).$((ms % 1000 / 100))" "${runs:--}" "$((${runs:-0} * 1000 / (ms + 1)))"
      total_runs=$((total_runs + ${runs:-0}))
      total_ms=$((total_ms + ms))
    else
      outcome=FAILED
      printf '  fuzz_%-7s %-8s FAILED (exit %d), log %s\n' "$target" "$level" "$rc" "$log"
      grep -E 'FUZZ CHECK FAILED|ERROR: |SUMMARY: |runtime error|Test unit written' "$log" |
        head -8 | sed 's/^/    /' || true
    fi
  done
  inputs=$(find "$corpus" -type f | wc -l)
  printf 'fuzz_%s: %d runs in %d s (%d/s), %d inputs in its corpus: %s\n' "$target" \
    "$total_runs" "$((total_ms / 1000))" "$((total_runs * 1000 / (total_ms + 1)))" "$inputs" \
    "$outcome"
  [ "$outcome" = ok ] || failed=1
done
exit "$failed"
