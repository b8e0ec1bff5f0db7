#!/usr/bin/env bash
# Inputs per second of a libFuzzer target built by scripts/fuzz.sh:
#  - each seed of its corpus run again and again in one process by
#    rate_<name> (the target under a timing main, with the same
#    instrumentation), and an empty input for the cost every input pays;
#  - a fuzzing session from an empty corpus with inputs of at most 64 bytes;
#  - a fuzzing session from the seed corpus (what CI runs).
# Usage: bench/fuzz/fuzzer_rate.sh [name] [seconds per seed] [seconds per session]
# Run scripts/fuzz.sh once first (or point BUILD at a fuzzing build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
name=${1:-receiver_step}
per_seed=${2:-2}
seconds=${3:-20}
build=${BUILD:-$root/build-fuzz}
fuzzer=$build/tests/fuzz/fuzz_$name
seeds=$root/tests/fuzz/corpus/$name
[ -x "$fuzzer" ] || { echo "no $fuzzer: run scripts/fuzz.sh first" >&2; exit 1; }
cmake --build "$build" --target "rate_$name" >/dev/null

echo "fuzz_$name"
"$build/tests/fuzz/rate_$name" "$per_seed" "$seeds"/*
scratch=$(mktemp -d)
: >"$scratch/empty"
"$build/tests/fuzz/rate_$name" "$per_seed" "$scratch/empty" | head -n 1
rm -rf "$scratch"

session() {  # session <label> <extra args...>
  local label=$1 work
  shift
  work=$(mktemp -d)
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$work" "$@" \
    >"$work/log" 2>&1 || { tail -n 30 "$work/log"; rm -rf "$work"; exit 1; }
  printf '  %-24s %8s inputs/s (%s inputs in %ss)\n' "$label" \
    "$(awk '/^stat::average_exec_per_sec/ {print $2}' "$work/log")" \
    "$(awk '/^stat::number_of_executed_units/ {print $2}' "$work/log")" "$seconds"
  rm -rf "$work"
}
session "fuzzing, <= 64 bytes" -max_len=64
session "fuzzing from the seeds" "$seeds"
