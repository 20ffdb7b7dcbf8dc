#!/usr/bin/env bash
# Builds and runs the pool benchmark: 255 devices on SQLite, then on a private PostgreSQL
# cluster started with max_connections=20 (stopped at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target pool_bench ravlen
export RAVLEN_BIN_DIR="$top/build/bin"
build/bin/pool_bench sqlite "$@"
RAVLEN_PG_MAX_CONNECTIONS=20
# shellcheck source=/dev/null
source scripts/test.d/postgres.sh
build/bin/pool_bench postgres "$@"
