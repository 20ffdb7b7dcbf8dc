#!/usr/bin/env bash
# GET_INFO through the real ravlen, this tree against another build of the project (a worktree of
# an earlier commit, built with its own build/), side by side: the two run in alternation, pair
# after pair, so that load from elsewhere on the machine falls on both alike, the one that goes
# first changing from pair to pair. Printed: each run's
# line, then per build the median of GET_INFO/s, of control:echo (the same run's thread-per-
# connection echo in a process of its own) and of p99, and the ratio of the medians.
# Usage: bench/control/compare.sh OTHER_TREE [pairs (5)] [clients (50)] [seconds (3)]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
other=$(cd "${1:?usage: compare.sh OTHER_TREE [pairs] [clients] [seconds]}" && pwd)
pairs=${2:-5} clients=${3:-50} seconds=${4:-3}
for tree in "$top" "$other"; do
  [ -x "$tree/build/bin/control_bench" ] && [ -x "$tree/build/bin/ravlen" ] ||
    { echo "$tree: build control_bench and ravlen first" >&2; exit 1; }
done
out=$(mktemp); trap 'rm -f "$out"' EXIT
echo "pair  build  clients  echo/s  control/s  control:echo  control p99us"
for ((i = 1; i <= pairs; i++)); do
  # Which goes first changes from pair to pair: neither build always meets the other's leftovers
  # (connections still closing, caches) nor always runs first.
  order=("$other" "$top")
  ((i % 2 == 0)) && order=("$top" "$other")
  for tree in "${order[@]}"; do
    name=$([ "$tree" = "$top" ] && echo this || echo other)
    line=$(cd "$tree" && RAVLEN_BIN_DIR="$tree/build/bin" build/bin/control_bench --real --clients "$clients" \
             --seconds "$seconds" | tail -n 1)
    # clients echo/s echo p50/p99 control/s control p50/p99 ..., the slashes read as spaces
    read -r n echo _ _ control _ p _ <<<"${line//\// }"
    ratio=$(awk -v c="$control" -v e="$echo" 'BEGIN { printf "%.3f", c / e }')
    printf "%4d  %-5s  %7s  %6s  %9s  %12s  %13s\n" "$i" "$name" "$n" "$echo" "$control" "$ratio" "$p" | tee -a "$out"
  done
done
declare -A m
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for col in 5 6 7; do
  for name in other this; do
    m[$name]=$(awk -v b="$name" -v c="$col" '$2 == b { print $c }' "$out" | median)
  done
  label=$([ $col = 5 ] && echo "GET_INFO/s" || { [ $col = 6 ] && echo "control:echo" || echo "p99 us"; })
  awk -v l="$label" -v o="${m[other]}" -v t="${m[this]}" \
    'BEGIN { printf "median %-13s other %10.3f  this %10.3f  this/other %.3f\n", l, o, t, t / o }'
done
