#!/usr/bin/env bash
# Service advertising against independent clients, in network namespaces
# made for this run and joined by veth pairs (never in the root namespace,
# where multicast would leave by a real interface). On the host side
# tw-advertise runs start-up's and shutdown's advertising alone, under a name
# with a dot (escaped in the instance, withdrawn by its escaped full name);
# on the phone side python-zeroconf, a dnspython legacy query, dig and
# avahi-browse (with the phone's own avahi-daemon) find it, also while a
# second avahi-daemon shares port 5353 beside it, and see it removed. A third
# namespace on a second interface of the host must hear nothing, until a
# responder without a local address works on both interfaces. Then the
# real program runs headless (on a private PulseAudio null sink) and is found
# the same way; and with port 5353 held by another program, advertising fails
# with its line before the listening line. Needs root, iproute2, PulseAudio
# and the client packages; exits 77 (skipped) without them.
#
#   mdns_e2e.sh PATH/TO/tw-advertise PATH/TO/tamble-wick
set -uo pipefail
advertise=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/mdns/lib.sh"
mdns_require avahi-daemon avahi-browse dbus-daemon dig pulseaudio pactl

tag=twm$$
H=${tag}h P=${tag}p Q=${tag}q
# No IPv6: its own traffic would blur the count of what leaves the second
# interface.
mdns_namespaces_up "$H" "$P" "$Q" -- net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip link add veth-h netns "$H" type veth peer name veth-p netns "$P"
ip link add veth-h2 netns "$H" type veth peer name veth-q netns "$Q"
mdns_link_up "$H" veth-h2 10.78.0.1/24
mdns_link_up "$Q" veth-q 10.78.0.2/24 10.78.0.1
# A default route makes 10.77.0.1 the host's local address.
mdns_link_up "$H" veth-h 10.77.0.1/24 10.77.0.2
mdns_link_up "$P" veth-p 10.77.0.2/24 10.77.0.1

start_phone_avahi "$P" veth-p

tx_other() { ip netns exec "$H" cat /sys/class/net/veth-h2/statistics/tx_packets; }
sleep 0.5  # the second interface's own start-up traffic is over
other_before=$(tx_other)

# The responder side, withdrawn when a line arrives on its input.
mkfifo "$run/in"
ip netns exec "$H" "$advertise" "Studio.Home" <"$run/in" >"$run/adv.log" 2>&1 &
pids+=($!)
exec 3>"$run/in"
wait_for "$run/adv.log" '^started' 50 && ok "responder started" || bad "responder: $(cat "$run/adv.log")"

got=$(mdns_client "$P" resolve 10.77.0.2 8 "Studio.Home")
[ "$got" = "Studio.Home._tamblewick._udp.local.|Studio-Home.local.|50505|10.77.0.1|{}" ] \
  && ok "python-zeroconf: $got" || bad "python-zeroconf: '$got'"

got=$(mdns_client "$P" legacy _tamblewick._udp.local PTR)
grep -q '^10.77.0.1#5353 id=True question=True ttls=\[10\] _tamblewick._udp.local./PTR$' <<<"$got" \
  && ok "legacy unicast: $got" || bad "legacy unicast: '$got'"
got=$(mdns_client "$P" legacy Studio-Home.local A)
grep -q '^10.77.0.1#5353 id=True question=True ttls=\[10\] Studio-Home.local./A$' <<<"$got" \
  && ok "legacy unicast A: $got" || bad "legacy unicast A: '$got'"

got=$(ip netns exec "$P" dig @10.77.0.1 -p 5353 -t PTR _tamblewick._udp.local +time=2 +tries=1 2>&1)
if grep -qiE 'malformed|FORMERR|parse error' <<<"$got"; then bad "dig complains: $got"
elif grep -q 'Studio\\.Home._tamblewick._udp.local.' <<<"$got"; then ok "dig parses the answer"
else bad "dig: $got"; fi

# From here on an avahi-daemon beside the responder shares port 5353 and
# publishes an instance of its own. (Unicast to port 5353 now reaches one of
# the two at the system's choice, so dig came first.)
start_avahi "$H" hostbox hostbox veth-h
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/hostbox/bus.sock ip netns exec "$H" \
  avahi-publish -s "Neighbour" _tamblewick._udp 50506 >"$run/publish.log" 2>&1 &
pids+=($!)
wait_for "$run/publish.log" 'Established' 100 || bad "avahi-publish: $(cat "$run/publish.log")"
got=$(mdns_client "$P" resolve 10.77.0.2 8 "Studio.Home")
[ "$got" = "Studio.Home._tamblewick._udp.local.|Studio-Home.local.|50505|10.77.0.1|{}" ] \
  && ok "python-zeroconf beside avahi: $got" || bad "python-zeroconf beside avahi: '$got'"

got=$(ip netns exec "$P" avahi-browse -r -t -p _tamblewick._udp 2>&1)
grep -q '^=;veth-p;IPv4;Studio\\.Home;_tamblewick._udp;local;Studio-Home.local;10.77.0.1;50505;$' <<<"$got" \
  && ok "avahi-browse resolves" || bad "avahi-browse: $got"
grep -q '^=;veth-p;IPv4;Neighbour;_tamblewick._udp;local;hostbox.local;10.77.0.1;50506;' <<<"$got" \
  && ok "avahi-daemon beside the responder stays browsable" || bad "avahi beside: $got"

got=$(mdns_client "$Q" legacy _tamblewick._udp.local PTR)
[ -z "$got" ] && ok "nothing answered on the other interface" || bad "answered on the other interface: $got"
[ "$(tx_other)" = "$other_before" ] && ok "nothing sent on the other interface" \
  || bad "sent on the other interface: $other_before -> $(tx_other) packets"

ip netns exec "$P" stdbuf -oL avahi-browse -p _tamblewick._udp >"$run/live.log" 2>&1 &
pids+=($!)
wait_for "$run/live.log" '^+;veth-p;IPv4;Studio\\.Home' 50 || bad "live avahi-browse: $(cat "$run/live.log")"
start=$(date +%s%N)
echo stop >&3
wait_for "$run/adv.log" '^stopped' 30 && ok "withdrawn within $((($(date +%s%N) - start) / 1000000)) ms" \
  || bad "no stop: $(cat "$run/adv.log")"
wait_for "$run/live.log" '^-;veth-p;IPv4;Studio\\.Home' 30 && ok "avahi-browse sees the instance removed" \
  || bad "no removal seen: $(cat "$run/live.log")"


# No local address (no default route): no interface command, so every
# interface, each with its own address.
ip -n "$H" route del default
mkfifo "$run/in2"
ip netns exec "$H" "$advertise" "Free PC" <"$run/in2" >"$run/adv2.log" 2>&1 &
pids+=($!)
exec 4>"$run/in2"
wait_for "$run/adv2.log" '^started' 50 || bad "responder without a local address: $(cat "$run/adv2.log")"
got=$(mdns_client "$P" resolve 10.77.0.2 8 "Free PC")
[ "$got" = "Free PC._tamblewick._udp.local.|Free-PC.local.|50505|10.77.0.1|{}" ] \
  && ok "without a local address, on the first interface: $got" || bad "no local address, first: '$got'"
got=$(mdns_client "$Q" resolve 10.78.0.2 8 "Free PC")
[ "$got" = "Free PC._tamblewick._udp.local.|Free-PC.local.|50505|10.78.0.1|{}" ] \
  && ok "without a local address, on the second interface: $got" || bad "no local address, second: '$got'"
echo stop >&4
wait_for "$run/adv2.log" '^stopped' 30 || bad "no stop: $(cat "$run/adv2.log")"
ip -n "$H" route add default via 10.77.0.2 dev veth-h

# The real program, headless, on a private sound server in the host's
# namespace. It advertises and is found; a headless run never withdraws.
start_program "$H" host STUDIO-PC
got=$(mdns_client "$P" resolve 10.77.0.2 8 STUDIO-PC)
[ "$got" = "STUDIO-PC._tamblewick._udp.local.|STUDIO-PC.local.|50505|10.77.0.1|{}" ] \
  && ok "the program is found: $got" || bad "the program: '$got'"
got=$(ip netns exec "$P" avahi-browse -r -t -p _tamblewick._udp 2>&1)
grep -q '^=;veth-p;IPv4;STUDIO-PC;_tamblewick._udp;local;STUDIO-PC.local;10.77.0.1;50505;$' <<<"$got" \
  && ok "avahi-browse resolves the program" || bad "avahi-browse (program): $got"
kill "$prog"
wait "$prog" 2>/dev/null

# Port 5353 held without address reuse (in the third namespace, where no
# avahi-daemon runs): advertising fails, the run goes on.
ip netns exec "$Q" /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5353))
print("held", flush=True)
time.sleep(60)' >"$run/hold.log" 2>&1 &
pids+=($!)
wait_for "$run/hold.log" '^held' 50 || bad "could not hold port 5353"
ip netns exec "$Q" env XDG_RUNTIME_DIR="$run/host/pulse" HOME="$run/host/home" APPDATA="$run/host/appdata" \
  COMPUTERNAME=STUDIO-PC "$program" --headless >"$run/prog2.out" 2>"$run/prog2.err" &
prog=$!
pids+=($prog)
wait_for "$run/prog2.out" '^listening' 100 || bad "program: $(cat "$run/prog2.out" "$run/prog2.err")"
kill "$prog"
wait "$prog" 2>/dev/null
want='Bonjour advertising failed (can'"'"'t open UDP port 5353: Address already in use (os error 98)); phones can still connect by IP'
[ "$(sed -n 2p "$run/prog2.out")" = "$want" ] && grep -q '^listening' <(sed -n 3p "$run/prog2.out") \
  && ok "the failure line comes before the listening line" || bad "port 5353 held: $(cat "$run/prog2.out")"
[ -s "$run/prog2.err" ] && bad "standard error: $(cat "$run/prog2.err")"

[ -n "${MDNS_E2E_DEBUG:-}" ] && { tail -n 20 "$run"/*/avahi.log; cat "$run/publish.log"; }
exit $fail
