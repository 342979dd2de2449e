#!/usr/bin/env bash
# Builds the library and runs every test: the release build (the export suite
# once per QEL_NATIVE_ISA setting, and under emulation of older processors
# when qemu-user is installed), then the address+undefined and the thread
# sanitizer builds. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
for preset in ${PRESETS:-release asan tsan}; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" --timeout 900
done
