#!/usr/bin/env bash
# The local-address probe in network namespaces made for this test: with a
# default route it names the address of the adapter that holds the route and
# sends nothing; without a route, or with one that only leads to loopback, it
# finds nothing. Needs root and iproute2; exits 77 (skipped) without them.
#
#   net_local_address.sh PATH/TO/tw-probe-address
set -euo pipefail
probe=$1
[ "$(id -u)" -eq 0 ] && command -v ip >/dev/null || { echo "needs root and ip"; exit 77; }

tag=twp$$
A=${tag}a B=${tag}b C=${tag}c P=${tag}p
cleanup() { for ns in "$A" "$B" "$C" "$P"; do ip netns del "$ns" 2>/dev/null || true; done; }
trap cleanup EXIT
ip netns add "$A" 2>/dev/null || { echo "cannot create network namespaces here"; exit 77; }
ip netns add "$B"; ip netns add "$C"; ip netns add "$P"
for ns in "$A" "$B" "$C" "$P"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" link set lo up
done

# A: two adapters, each paired with one in P.
ip link add va1 netns "$A" type veth peer name vp1 netns "$P"
ip link add va2 netns "$A" type veth peer name vp2 netns "$P"
ip -n "$A" addr add 10.81.0.1/24 dev va1
ip -n "$A" addr add 10.82.0.1/24 dev va2
ip -n "$P" addr add 10.81.0.2/24 dev vp1
ip -n "$P" addr add 10.82.0.2/24 dev vp2
for l in va1 va2; do ip -n "$A" link set "$l" up; done
for l in vp1 vp2; do ip -n "$P" link set "$l" up; done

fail=0
check() {  # namespace, expected output, what
  local got
  got=$(ip netns exec "$1" "$probe")
  if [ "$got" = "$2" ]; then echo "ok: $3: $got"; else echo "FAIL: $3: got '$got', want '$2'"; fail=1; fi
}
udp_out() { ip netns exec "$1" awk '/^Udp:/ { if (h) print $5; h = 1 }' /proc/net/snmp; }
tx_packets() { ip netns exec "$1" cat "/sys/class/net/$2/statistics/tx_packets"; }

check "$A" none "no route yet"
ip -n "$A" route add default via 10.82.0.2 dev va2
before="$(udp_out "$A") $(tx_packets "$A" va1) $(tx_packets "$A" va2)"
check "$A" 10.82.0.1 "default route by the second adapter"
after="$(udp_out "$A") $(tx_packets "$A" va1) $(tx_packets "$A" va2)"
if [ "$before" = "$after" ]; then echo "ok: nothing sent ($after)"; else echo "FAIL: sent something: $before -> $after"; fail=1; fi
ip -n "$A" route replace default via 10.81.0.2 dev va1
check "$A" 10.81.0.1 "default route moved to the first adapter"

check "$B" none "loopback only, no route"
ip -n "$C" route add default dev lo
check "$C" none "a default route that leads to loopback"
exit $fail
