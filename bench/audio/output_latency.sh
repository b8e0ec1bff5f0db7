#!/usr/bin/env bash
# The audio output's figures on a private PulseAudio server with a null sink:
# the bare-click latency (output callback to the sink's monitor) for several
# buffer sizes and with a user's own PULSE_LATENCY_MSEC, and the CPU share of
# the output with the server alive and after it was killed.
#
#   bench/audio/output_latency.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
tools=$build/tests/tools
pulse=$root/tests/e2e/pulse_server.py
seconds=${SECONDS_PER_RUN:-8}

echo "== bare click, output callback to the null sink's monitor"
for frames in 64 128 256 512 1024; do
  python3 "$pulse" -- "$tools/tw-click-latency" --buffer "$frames" --seconds "$seconds" | tail -n 1
done
echo "== the same, 128 frames, with the user's own PULSE_LATENCY_MSEC=60"
python3 "$pulse" -- env PULSE_LATENCY_MSEC=60 "$tools/tw-click-latency" --seconds "$seconds" | tail -n 1

echo "== CPU of the audio output alone (no phones), 128 frames"
cpu_share() {  # pid, seconds: CPU seconds per second of the process
  local a b
  a=$(awk '{print $14 + $15}' "/proc/$1/stat")
  sleep "$2"
  b=$(awk '{print $14 + $15}' "/proc/$1/stat")
  awk -v d=$((b - a)) -v t="$(getconf CLK_TCK)" -v s="$2" 'BEGIN { printf "%.1f%%", 100 * d / t / s }'
}
export -f cpu_share
python3 "$pulse" -- bash -c '
  "$0" --seconds 9 >/dev/null 2>"$1" &
  driver=$!
  sleep 3
  echo "server alive: $(cpu_share $driver 2) of one core"
  kill -9 "$TW_PULSE_PID"
  sleep 1
  echo "server killed: $(cpu_share $driver 2) of one core"
  wait $driver
  echo "server killed: $(wc -l <"$1") lines on standard error in about 5 s"
' "$tools/tw-audio-driver" "$(mktemp)"
