#!/usr/bin/env bash
# A recording made with sox goes through the program's offline mode and comes
# back as a WAV file that sox reads as 48 kHz mono float with the processed
# voice in it; the failure paths leave the right status and no stray files.
# The files live in a folder whose name is not ASCII: the command line, the
# file names and the summary line must keep every character.
# Usage: offline_process.sh [LAUNCHER...] path/to/tamble-wick
# (a launcher such as scripts/wine-run.sh runs the Windows program).
set -euo pipefail
prog=("$@")
here=$(cd "$(dirname "$0")" && pwd)
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
work="$top/Stimme ä 🎤"
mkdir "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Two seconds of a voice-like tone, 32-bit float mono 48 kHz, no header.
sox -n -r 48000 -c 1 -e floating-point -b 32 -L -t raw "$work/voice.f32" synth 2 sine 220 vol 0.3

"${prog[@]}" --process "$work/voice.f32" "$work/voice.wav" >"$top/out" || fail "status $?"
[ "$(cat "$top/out")" = "wrote $work/voice.wav: 96000 samples, volume 6 dB, gate -50 dB, level 0.6" ] ||
  fail "summary: $(cat "$top/out")"
[ "$(tail -c 2 "$top/out" | od -An -tx1 | tr -d ' ')" = 360a ] || fail "the line does not end in one line feed"
[ "$(sox --i -r "$work/voice.wav")" = 48000 ] || fail "rate"
[ "$(sox --i -c "$work/voice.wav")" = 1 ] || fail "channels"
[ "$(sox --i -s "$work/voice.wav")" = 96000 ] || fail "samples"
[ "$(sox --i -e "$work/voice.wav")" = "Floating Point PCM" ] || fail "encoding"
header=$(python3 "$here/wav_header.py" "$work/voice.wav" | grep -v '^sample=')
grep -qx 'chunks=fmt ,data' <<<"$header" || fail "chunks: $header"
grep -qx 'riff_size=384036' <<<"$header" || fail "riff size: $header"
# The voice is there: after the gate has opened the output is far from silent.
rms=$(sox "$work/voice.wav" -n trim 1 stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
awk -v r="$rms" 'BEGIN { exit !(r > 0.05) }' || fail "output RMS $rms"

# Same input, same gain: the same bytes.
"${prog[@]}" --gain 6 --process "$work/voice.f32" "$work/again.wav" >/dev/null
cmp -s "$work/voice.wav" "$work/again.wav" || fail "not deterministic"

# A missing input: one line on standard error, status 1, no output file.
set +e
err=$("${prog[@]}" --process "$work/none.f32" "$work/none.wav" 2>&1 >/dev/null); status=$?
set -e
[ "$status" = 1 ] || fail "missing input status $status"
[ "$err" = "can't read $work/none.f32" ] || fail "missing input message: $err"
[ ! -e "$work/none.wav" ] || fail "output created for a missing input"

# An unknown argument after --process: usage, status 2, nothing written.
set +e
"${prog[@]}" --process "$work/voice.f32" "$work/usage.wav" --nope >"$work/usage.txt" 2>"$work/usage.err"; status=$?
set -e
[ "$status" = 2 ] || fail "usage status $status"
[ "$(wc -l <"$work/usage.txt")" = 9 ] || fail "usage lines"
[ ! -s "$work/usage.err" ] || fail "usage wrote to standard error"
[ ! -e "$work/usage.wav" ] || fail "usage run wrote the output"
# Paths longer than the old 260-character limit, in folders and a file name
# that each stay within the 255 a name may take.
deep="$work"
while [ "${#deep}" -le 300 ]; do deep="$deep/$(printf 'lang%.0s' {1..15})"; done
mkdir -p "$deep"
long="$deep/$(printf 'x%.0s' {1..60}).wav"
cp "$work/voice.f32" "$deep/voice.f32"
"${prog[@]}" --process "$deep/voice.f32" "$long" >"$top/long.out" || fail "long path status $?"
[ "$(cat "$top/long.out")" = "wrote $long: 96000 samples, volume 6 dB, gate -50 dB, level 0.6" ] ||
  fail "long path summary: $(cat "$top/long.out")"
cmp -s "$work/voice.wav" "$long" || fail "long path output differs (${#long} characters)"
echo "offline process mode: ok"
