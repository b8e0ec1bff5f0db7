#!/usr/bin/env bash
# Runs the responder thread's cases (ResponderThread.*) inside a network
# namespace of their own with two veth interfaces, tw0 (10.70.0.1) and tw1
# (10.71.0.1), each with a bare peer; the namespace goes when the run ends.
# Multicast never leaves it. Exits 77 (skipped) without root, ip or unshare.
#
#   responder_netns.sh PATH/TO/tamblewick_tests
set -euo pipefail
tests=$1
[ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && command -v unshare >/dev/null ||
  { echo "needs root, ip and unshare"; exit 77; }
unshare --net true 2>/dev/null || { echo "cannot create network namespaces here"; exit 77; }
exec unshare --net bash -euc '
  ip link set lo up
  for i in 0 1; do
    ip link add tw$i type veth peer name tw${i}p
    ip addr add 10.7$i.0.1/24 dev tw$i
    ip link set tw$i up
    ip link set tw${i}p up
  done
  TW_RESPONDER_NETNS=1 exec "$0" --gtest_filter="ResponderThread.*"' "$tests"
