#!/usr/bin/env bash
# Runs the load benchmark on SQLite and on a private PostgreSQL cluster (stopped at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target load_bench
# shellcheck source=/dev/null
source scripts/test.d/postgres.sh
build/bin/load_bench "$@"
