#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 60), starting from its seed corpus in tests/fuzz/corpus/<name>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$root/build-fuzz
CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMBLEWICK_FUZZ=ON -DTAMBLEWICK_WERROR=ON -DTAMBLEWICK_TESTS=OFF -DTAMBLEWICK_BENCH=OFF >/dev/null
cmake --build "$build"
shopt -s nullglob
for fuzzer in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  work=$(mktemp -d)
  dirs=("$work")
  seeds=$root/tests/fuzz/corpus/${name#fuzz_}
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "--- $name for ${seconds}s"
  # Found inputs go to the scratch corpus only; the seeds stay as committed.
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "${dirs[@]}" >"$work/log" 2>&1 \
    || { tail -n 60 "$work/log"; exit 1; }
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|Done )' "$work/log" || tail -n 3 "$work/log"
  rm -rf "$work"
done
