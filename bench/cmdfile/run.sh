#!/usr/bin/env bash
# Builds and runs the command-file poll benchmark (SQLite; about a minute).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target cmdfile_bench ravlen
export RAVLEN_BIN_DIR="$top/build/bin"
build/bin/cmdfile_bench "$@"
