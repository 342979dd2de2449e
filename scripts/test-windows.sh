#!/usr/bin/env bash
# Cross-builds qel_native.dll and its test programs with mingw-w64 and runs
# the whole suite under Wine, headless. Needs the packages
# g++-mingw-w64-x86-64-posix, wine64 and wine (.ci/run installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEPREFIX=${WINEPREFIX:-/tmp/qel-wine-$(id -u)} WINEDEBUG=-all WINEARCH=win64
trap 'wineserver -k 2>/dev/null || true' EXIT
# A fresh prefix takes tens of seconds: create it while the build runs.
wineboot --init >/dev/null 2>&1 &
boot=$!
cmake --preset windows >/dev/null
cmake --build --preset windows -j "${JOBS:-$(nproc)}"
wait "$boot" || true
wineserver -p 2>/dev/null || true  # a server may already be running
wine cmd /c exit 0 >/dev/null 2>&1 || true
# Every test program returns from main and must end by itself: a stall at
# exit fails the run (tests/support/test_main.cpp).
timeout 2400 ctest --preset windows --timeout 300 2>&1 | tr -d '\r'
exit "${PIPESTATUS[0]}"
