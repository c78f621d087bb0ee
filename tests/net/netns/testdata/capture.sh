#!/usr/bin/env bash
# Captures the route-dump fixtures of this folder, each in a network namespace
# of its own (needs root and the ifb link type; the host's routes are not
# touched). Usage: capture.sh path/to/capture_route_dump
# Interfaces in each namespace: lo = 1, ifbA = 2, ifbB = 3.
set -euo pipefail
tool=$(realpath "$1")
cd "$(dirname "$0")"
capture() {
  local name=$1 setup=$2
  unshare -n bash -c "
    set -e
    ip link set lo up
    ip link add ifbA type ifb; ip link add ifbB type ifb
    ip link set ifbA up; ip link set ifbB up
    ip addr add 10.1.0.2/24 dev ifbA; ip addr add 10.2.0.2/24 dev ifbB
    $setup
    '$tool' > '$name.bin'"
  echo "captured $name.bin"
}
capture no_default ''
capture one_unscoped 'ip route add default via 10.1.0.1 dev ifbA'
capture scoped_ignored 'ip route add default via 10.1.0.1 dev ifbA; ip route add default via 10.2.0.1 dev ifbB table 100'
capture only_scoped 'ip route add default via 10.2.0.1 dev ifbB table 100'
capture two_interfaces 'ip route add default via 10.1.0.1 dev ifbA; ip route add default via 10.2.0.1 dev ifbB metric 10'
capture multipath 'ip route add default nexthop via 10.1.0.1 dev ifbA nexthop via 10.2.0.1 dev ifbB'
capture v4_and_v6_one_interface 'ip -6 addr add fd00:1::2/64 dev ifbA nodad; ip route add default via 10.1.0.1 dev ifbA; ip -6 route add default via fd00:1::1 dev ifbA'
