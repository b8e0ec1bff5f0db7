#!/usr/bin/env bash
# The program beside another responder on the same computer, and beside a
# second copy of itself on another computer, in network namespaces made for
# this run. Three namespaces hang off a bridge in the phone's: the first
# computer runs an avahi-daemon that publishes the computer's own host name
# (Studio-PC, with IPv4 and IPv6 addresses) before the program starts there
# as "Studio PC"; the avahi-daemon answers the program's probes with its own
# records, which share the name and must not rename it. python3-zeroconf
# and avahi-browse on the phone's side resolve "Studio PC" on Studio-PC.local.
# Then the program starts on the second computer under the same name: that
# is a real conflict, and one of the two becomes "Studio PC (2)" on its own
# host name; a query for an address type the renamed host lacks gets an
# NSEC. Needs root, iproute2, PulseAudio and the client packages; exits 77
# (skipped) without them.
#
#   mdns_beside_e2e.sh PATH/TO/tamble-wick
set -uo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/mdns/lib.sh"
mdns_require avahi-daemon avahi-browse dbus-daemon pulseaudio pactl

tag=twb$$
A=${tag}a B=${tag}b P=${tag}p
# IPv6 addresses usable at once, without duplicate detection.
mdns_namespaces_up "$A" "$B" "$P" -- net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
ip -n "$P" link add br0 type bridge mcast_snooping 0
mdns_link_up "$P" br0 10.79.0.254/24
# The phone reaches the multicast group (and nothing beyond) through the bridge.
ip -n "$P" route add 224.0.0.0/4 dev br0
n=1
for ns in "$A" "$B"; do
  ip link add eth0 netns "$ns" type veth peer name port$n netns "$P"
  ip -n "$P" link set port$n master br0 up
  # A default route makes 10.79.0.N the computer's local address.
  mdns_link_up "$ns" eth0 10.79.0.$n/24 10.79.0.254
  ip -n "$ns" addr add fd79::$n/64 dev eth0 nodad
  n=$((n + 1))
done

start_phone_avahi "$P" br0 no
resolve() { mdns_client "$P" resolve 10.79.0.254 8 "$1"; }
# The addresses zeroconf reports may include the other responder's IPv6 ones.
resolved() {  # instance, host, address
  local got
  got=$(resolve "$1")
  if [[ "$got" == "$1._tamblewick._udp.local.|$2.local.|50505|"*"$3"*"|{}" ]]; then ok "python3-zeroconf: $got"
  else bad "python3-zeroconf for '$1': '$got'"; fi
}
# avahi-browse writes blanks and brackets in names as decimal escapes.
browsed() {  # listing, instance, host, address
  local inst
  inst=$(sed 's/ /\\032/g; s/(/\\040/g; s/)/\\041/g' <<<"$2")
  grep -qF "=;br0;IPv4;$inst;_tamblewick._udp;local;$3.local;$4;50505;" <<<"$1" \
    && ok "avahi-browse: $2 on $3.local ($4)" || bad "avahi-browse for '$2': $1"
}

# The first computer: its own responder publishes the host name first.
start_avahi "$A" system Studio-PC eth0 yes
start_program "$A" first "Studio PC"
sleep 3  # probing and announcing are over
resolved "Studio PC" Studio-PC 10.79.0.1
listing=$(ip netns exec "$P" avahi-browse -r -t -p _tamblewick._udp 2>&1)
browsed "$listing" "Studio PC" Studio-PC 10.79.0.1
grep -qiE 'conflict|Studio-PC-2' "$run/system/avahi.log" && bad "avahi renamed itself: $(cat "$run/system/avahi.log")"
got=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/system/bus.sock ip netns exec "$A" avahi-resolve -6 -n Studio-PC.local 2>&1)
grep -q 'fd79::1' <<<"$got" && ok "the other responder holds Studio-PC.local with IPv6 too: $got" \
  || bad "the other responder's IPv6 record: $got"

# The second computer, same name: one of the two is renamed, both names
# stay resolvable.
start_program "$B" second "Studio PC"
sleep 4
listing=$(ip netns exec "$P" avahi-browse -r -t -p _tamblewick._udp 2>&1)
if grep -q ';Studio-PC-2.local;10.79.0.2;50505;' <<<"$listing"; then
  browsed "$listing" "Studio PC" Studio-PC 10.79.0.1
  browsed "$listing" "Studio PC (2)" Studio-PC-2 10.79.0.2
  resolved "Studio PC (2)" Studio-PC-2 10.79.0.2
  resolved "Studio PC" Studio-PC 10.79.0.1
  renamed=Studio-PC-2
else
  browsed "$listing" "Studio PC (2)" Studio-PC-2 10.79.0.1
  browsed "$listing" "Studio PC" Studio-PC 10.79.0.2
  renamed=
fi
# The renamed host has only an A record: asked for AAAA it says so.
if [ -n "$renamed" ]; then
  got=$(mdns_client "$P" legacy $renamed.local AAAA)
  grep -q "^10.79.0.2#5353 id=True question=True ttls=\[10\] $renamed.local./NSEC$" <<<"$got" \
    && ok "AAAA of $renamed.local: $got" || bad "AAAA of $renamed.local: '$got'"
fi

[ -n "${MDNS_E2E_DEBUG:-}" ] && { cat "$run"/*/avahi.log "$run"/*/prog.out; }
exit $fail
