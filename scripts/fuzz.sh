#!/usr/bin/env bash
# Builds one libFuzzer target of fuzz/ with clang in build-fuzz/ and runs it.
#   scripts/fuzz.sh NAME [SECONDS]   NAME is a folder of fuzz/ (control_line, dbf_table ...);
#                                    SECONDS defaults to 60.
# New inputs go to build-fuzz/corpus/NAME (fuzz/NAME/corpus seeds it); a crash leaves its input
# in build-fuzz/crashes/NAME and the script fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

name=${1:?usage: scripts/fuzz.sh NAME [SECONDS]}
seconds=${2:-60}
if [ ! -d "fuzz/$name" ]; then
  echo "fuzz.sh: no target fuzz/$name (have: $(ls fuzz | grep -v README | tr '\n' ' '))" >&2
  exit 2
fi
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number" >&2; exit 2;; esac

scripts/setup.sh
# The fuzz toolchain's packages are kept apart: the plain build does not need them.
mapfile -t wanted < <(sed 's/#.*//' scripts/packages/fuzz/*.txt | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DRAVLEN_BUILD_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "fuzz_$name"

corpus=build-fuzz/corpus/$name
crashes=build-fuzz/crashes/$name
mkdir -p "$corpus" "$crashes"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
seeds=()
[ -d "fuzz/$name/corpus" ] && seeds=("fuzz/$name/corpus")
"build-fuzz/bin/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}"
