#!/usr/bin/env bash
# Builds and runs the stop benchmark (embedded SQLite database, designed time-outs).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target stop_bench ravlen
RAVLEN_BIN_DIR="$top/build/bin" build/bin/stop_bench "$@"
