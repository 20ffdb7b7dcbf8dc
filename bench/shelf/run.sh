#!/usr/bin/env bash
# Runs the shelf's memory benchmark (no database needed). Arguments go to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target shelf_bench shelf_heap_probe
build/bin/shelf_bench "$@"
