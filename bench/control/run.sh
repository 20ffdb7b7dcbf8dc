#!/usr/bin/env bash
# Builds the control benchmark and runs it twice: against an in-process control server with one
# device, and against the real ravlen with 255 registers on the virtual port. Extra arguments
# (--seconds N) go to both runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target control_bench ravlen
build/bin/control_bench "$@"
RAVLEN_BIN_DIR="$top/build/bin" build/bin/control_bench --real "$@"
