#!/usr/bin/env bash
# Builds the release library and the reference host, then runs the host:
# with no arguments its demo (three scaled-down model shapes written,
# loaded and decoded in turn, about a minute on two cores, weight files in
# build/release/host, removed after each shape), else the host with the
# arguments given, e.g.
#   scripts/host.sh run --model moe --layers 4 --tokens 64
#   scripts/host.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target qel_host
if [ $# -eq 0 ]; then
  exec ./build/release/host/qel_host demo --dir build/release/host
fi
exec ./build/release/host/qel_host "$@"
