#!/usr/bin/env bash
# Builds Ravlen and runs every test through CTest; exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

# Services the database suites need (started here, stopped on exit).
for hook in scripts/test.d/*.sh; do
  [ -e "$hook" ] || continue
  # shellcheck source=/dev/null
  source "$hook"
done

export RAVLEN_TEST=1
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
