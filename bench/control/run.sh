#!/usr/bin/env bash
# Builds the control benchmark and runs it three times: against an in-process control server with
# one device, and against the real ravlen with 255 registers on the virtual port, first with the
# echo in a process of its own (like the server) and then with the echo in the benchmark's
# process. Extra arguments (--seconds N, --clients N) go to every run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target control_bench ravlen
build/bin/control_bench "$@"
RAVLEN_BIN_DIR="$top/build/bin" build/bin/control_bench --real "$@"
RAVLEN_BIN_DIR="$top/build/bin" build/bin/control_bench --real --echo-here "$@"
