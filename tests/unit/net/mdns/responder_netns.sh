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
rc=0
out=$(unshare --net bash -euc '
  ip link set lo up
  for i in 0 1; do
    ip link add tw$i type veth peer name tw${i}p
    ip addr add 10.7$i.0.1/24 dev tw$i
    ip link set tw$i up
    ip link set tw${i}p up
  done
  TW_RESPONDER_NETNS=1 exec "$0" --gtest_filter="ResponderThread.*"' "$tests" 2>&1) || rc=$?
printf '%s\n' "$out"
[ "$rc" -eq 0 ] || exit "$rc"
# A run in which no case ran, or one skipped, proves nothing.
grep -q '^\[  PASSED  \] [1-9]' <<<"$out" || { echo "no case ran"; exit 1; }
! grep -q '^\[  SKIPPED \]' <<<"$out" || { echo "a case skipped inside the namespace"; exit 1; }
