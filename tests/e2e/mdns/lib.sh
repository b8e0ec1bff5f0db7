# Shared by the DNS-SD end-to-end scripts (sourced, after `set -uo pipefail`
# and with $here set to tests/e2e): the checks on what the machine has, the
# run folder and the namespaces taken down on exit, the ok/bad lines, and
# the avahi-daemon and program starters.

# Exits 77 (skipped) unless run as root with ip, each tool named, and the
# Debian Python modules of the clients.
mdns_require() {  # tool...
  [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null || { echo "needs root and ip"; exit 77; }
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
  done
  /usr/bin/python3 -c 'import zeroconf, dns.message' 2>/dev/null \
    || { echo "needs python3-zeroconf and python3-dnspython"; exit 77; }
}

# Makes the run folder ($run) and the namespaces named, with their loopback
# up; on exit, the processes in $pids end (newest first), the namespaces go
# and the folder is removed. Exits 77 where no namespace can be made.
run=$(mktemp -d)
pids=()
mdns_namespaces=()
mdns_cleanup() {
  local i ns
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
  for ns in "${mdns_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$run"
}
trap mdns_cleanup EXIT
# Settings after -- are set in each namespace with sysctl.
mdns_namespaces_up() {  # namespace...[ -- setting=value...]
  local ns names=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do names+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  for ns in "${names[@]}"; do
    ip netns add "$ns" 2>/dev/null || { echo "cannot create network namespaces here"; exit 77; }
    mdns_namespaces+=("$ns")
  done
  for ns in "${names[@]}"; do
    ip -n "$ns" link set lo up
    [ $# -eq 0 ] || ip netns exec "$ns" sysctl -qw "$@"
  done
}

# One end of a link in its namespace: its IPv4 address (with the prefix
# length), multicast on, up, and the default route where a gateway is given.
mdns_link_up() {  # namespace, interface, address/prefix[, gateway]
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$1" link set "$2" multicast on up
  [ -z "${4:-}" ] || ip -n "$1" route add default via "$4" dev "$2"
}

# tests/e2e/mdns/client.py run in a namespace.
mdns_client() {  # namespace, client arguments...
  local ns=$1
  shift
  ip netns exec "$ns" /usr/bin/python3 "$here/mdns/client.py" "$@"
}

fail=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; fail=1; }
wait_for() {  # file, pattern, tenths of a second
  local i
  for ((i = 0; i < $3; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# An avahi-daemon on a private system bus in a namespace, its files in
# $run/DIRECTORY; IPv6 as the configuration template has it unless given.
start_avahi() {  # namespace, directory, host name, interface[, IPv6 yes/no]
  mkdir -p "$run/$2"
  sed "s#@RUN@#$run/$2#" "$here/mdns/bus.conf" >"$run/$2/bus.conf"
  sed "s#@HOST@#$3#; s#@INTERFACE@#$4#${5:+; s#^use-ipv6=.*#use-ipv6=$5#}" "$here/mdns/avahi.conf" \
    >"$run/$2/avahi.conf"
  ip netns exec "$1" dbus-daemon --config-file="$run/$2/bus.conf" --nofork --nopidfile >"$run/$2/bus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$run/$2/bus.sock" ] && break; sleep 0.05; done
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/$2/bus.sock ip netns exec "$1" sh -c \
    "mount -t tmpfs tmpfs /run && exec avahi-daemon -f $run/$2/avahi.conf --no-drop-root --no-chroot --no-rlimits" \
    >"$run/$2/avahi.log" 2>&1 &
  pids+=($!)
  wait_for "$run/$2/avahi.log" 'startup complete' 100 \
    || { cat "$run/$2/bus.log" "$run/$2/avahi.log"; bad "avahi-daemon did not start"; exit 1; }
}

# The phone's avahi-daemon (in $run/phone), which avahi-browse and
# avahi-resolve then talk to.
start_phone_avahi() {  # namespace, interface[, IPv6 yes/no]
  start_avahi "$1" phone phone "$2" ${3:+"$3"}
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/phone/bus.sock
}

# The program ($program), headless, on a private sound server of its own in
# a namespace, its files in $run/DIRECTORY (the server's runtime folder in
# $run/DIRECTORY/pulse serves programs in other namespaces too). Waits for
# its listening line under the computer name and checks that advertising
# started; sets prog to its pid.
start_program() {  # namespace, directory, computer name
  mkdir -p "$run/$2/pulse" "$run/$2/home" "$run/$2/appdata" && chmod 700 "$run/$2/pulse"
  local env=(ip netns exec "$1" env XDG_RUNTIME_DIR="$run/$2/pulse" HOME="$run/$2/home" APPDATA="$run/$2/appdata")
  "${env[@]}" pulseaudio --daemonize=no --exit-idle-time=-1 -n \
    --load="module-null-sink sink_name=tw_sink rate=48000 channels=2" --load=module-native-protocol-unix \
    >"$run/$2/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do "${env[@]}" pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  # ip and env both exec, so $! is the program itself.
  "${env[@]}" COMPUTERNAME="$3" "$program" --headless >"$run/$2/prog.out" 2>"$run/$2/prog.err" &
  prog=$!
  pids+=($prog)
  wait_for "$run/$2/prog.out" '^listening' 100 || bad "program in $2: $(cat "$run/$2/prog.out" "$run/$2/prog.err")"
  grep -qF "listening on udp :50505 as \"$3\"" "$run/$2/prog.out" || bad "$2: $(cat "$run/$2/prog.out")"
  grep -q Bonjour "$run/$2/prog.out" && bad "advertising failed in $2: $(cat "$run/$2/prog.out")"
}
