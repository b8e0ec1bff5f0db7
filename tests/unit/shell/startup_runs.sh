#!/usr/bin/env bash
# Runs the real program through one start-up case for startup_program_test,
# inside the network namespace that the test made for it (unshare -n), so
# port 50505 is its own. Leaves what the program wrote in DIR: status, out and
# err (status2, out2 and err2 for a second copy).
#
#   startup_runs.sh CASE DIR PROGRAM TOOLS_DIR
#
# Cases:
#   port_taken       the network half of a running copy (tw-net-driver) holds
#                    the port; the program is started beside it
#   no_sound_server  no sound server can be reached
#   headless_measure a private PulseAudio server with a null sink; the
#                    program runs --headless --measure while a phone streams,
#                    then a second copy is started beside it
set -u
case=$1 dir=$2 program=$3 tools=$4
cd "$dir" || exit 9
ip link set lo up || exit 9

# Background processes, stopped last first: the program before the sound
# server it plays to, so it never sees the server go.
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
}
trap cleanup EXIT

# Waits up to 20 s for a shell condition.
wait_for() {
  local i=0
  until eval "$1"; do
    i=$((i + 1))
    [ $i -lt 2000 ] || { echo "timed out waiting for: $1" >&2; return 1; }
    sleep 0.01
  done
}

# No sound server it could reach, and at most a minute of run: a start-up
# that went through would park for ever.
without_sound() {
  mkdir -p home run && printf 'autospawn = no\n' >client.conf
  timeout 60 env -u DISPLAY HOME="$PWD/home" XDG_RUNTIME_DIR="$PWD/run" PULSE_SERVER="unix:$PWD/run/none" \
    PULSE_CLIENTCONFIG="$PWD/client.conf" JACK_NO_START_SERVER=1 "$@"
}

case $case in
  port_taken)
    "$tools/tw-net-driver" --port 50505 >driver.out 2>&1 &
    pids+=($!)
    wait_for 'grep -q ready driver.out' || exit 3
    without_sound "$program" --headless --record rec.f32 >out 2>err
    echo $? >status
    ;;

  no_sound_server)
    without_sound "$program" --headless --record rec.f32 >out 2>err
    echo $? >status
    ;;

  headless_measure)
    mkdir -p run home appdata && chmod 700 run
    export XDG_RUNTIME_DIR=$PWD/run HOME=$PWD/home
    unset PULSE_SERVER DISPLAY
    pulseaudio --daemonize=no --exit-idle-time=-1 -n \
      --load="module-null-sink sink_name=tw_sink rate=48000 channels=2" \
      --load=module-native-protocol-unix >pulse.log 2>&1 &
    pids+=($!)
    wait_for 'pactl info >/dev/null 2>&1' || exit 4

    COMPUTERNAME=$' STUDIO-PC\n' APPDATA=$PWD/appdata "$program" --headless --measure >out 2>err &
    pids+=($!)
    wait_for 'grep -q "^listening" out' || exit 5
    "$tools/tw-phone-sim" --host 127.0.0.1 --port 50505 --id 9f3a2c --duration 1.5 --quiet || exit 6
    wait_for 'grep -q "^\[0\] pkts/s" out' || exit 7

    without_sound "$program" --headless >out2 2>err2
    echo $? >status2
    ;;

  *)
    echo "unknown case $case" >&2
    exit 2
    ;;
esac
exit 0
