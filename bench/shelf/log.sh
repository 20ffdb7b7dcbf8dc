#!/usr/bin/env bash
# Runs the log benchmark of silent VM 8119 rows on UDP (no database needed). Argument: minutes (10).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target shelf_log_bench
build/bin/shelf_log_bench "$@"
