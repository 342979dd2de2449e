#!/usr/bin/env bash
# Builds the library and runs every test: the release build (the export suite
# once per QEL_NATIVE_ISA setting, and under emulation of older processors
# when qemu-user is installed), then the address+undefined and the thread
# sanitizer builds, then a few seconds of every fuzz target (the fuzz preset,
# when clang and its libFuzzer runtime are installed; QEL_REQUIRE_FUZZ=1 makes
# their absence an error). Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

have_fuzzer() {
  command -v clang++ >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null
}

presets=${PRESETS:-}
if [ -z "$presets" ]; then
  presets="release asan tsan"
  if have_fuzzer; then
    presets="$presets fuzz"
  elif [ "${QEL_REQUIRE_FUZZ:-0}" = 1 ]; then
    echo "clang++ with libFuzzer is missing (apt-get install clang libclang-rt-14-dev)" >&2
    exit 1
  else
    echo "=== fuzz skipped: clang++ with libFuzzer is missing (apt-get install clang libclang-rt-14-dev)"
  fi
fi
for preset in $presets; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" --timeout 900
done
