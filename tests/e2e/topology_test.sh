#!/bin/bash
# The lab topology comes up, answers as drawn, comes up again over itself,
# and is gone after a run that failed half-way.
. "$(dirname "$0")/lib.sh"
e2e_init

nsx() { ip netns exec "$@"; }

e2e_expect "lan1 reaches lan2 across the switch" nsx zr-lan1 ping -n -q -c 1 -W 2 192.0.2.11
e2e_expect "lan2 reaches the gateway" nsx zr-lan2 ping -n -q -c 1 -W 2 192.0.2.1
e2e_expect "gateway reaches the line 1 DNS servers" nsx zr-gw ping -n -q -c 1 -W 2 198.51.100.54
e2e_expect "gateway reaches the line 2 DNS servers" nsx zr-gw ping -n -q -c 1 -W 2 203.0.113.53
e2e_expect "inet1 holds the shared server" nsx zr-inet1 ping -n -q -c 1 -W 2 198.18.0.10
e2e_expect "without the engine the gateway forwards nothing" \
  bash -c '! ip netns exec zr-lan1 ping -n -q -c 1 -W 1 198.18.0.10'
routes=$(nsx zr-gw ip route show default)
e2e_expect_match "$routes" "default via 198.51.100.1 dev wan1 metric 100" "line 1 default route"
e2e_expect_match "$routes" "default via 203.0.113.1 dev wan2 metric 200" "line 2 default route"
e2e_expect_match "$(nsx zr-gw ethtool -k wan1)" "generic-receive-offload: $E2E_OFFLOADS" "GRO $E2E_OFFLOADS on wan1"
e2e_expect_match "$(nsx zr-gw ethtool -k lan0)" "tcp-segmentation-offload: $E2E_OFFLOADS" "TSO $E2E_OFFLOADS on lan0"
e2e_expect_match "$(nsx zr-lan1 ethtool -k eth0)" "tx-checksumming: $E2E_OFFLOADS" "checksum offload $E2E_OFFLOADS on lan1"
for n in zr-gw zr-lan zr-lan1 zr-lan2 zr-inet1 zr-inet2; do
  e2e_expect_match "$(cat /etc/netns/$n/resolv.conf)" "^nameserver (192\.0\.2|198\.51\.100|203\.0\.113)\." "$n has a lab resolv.conf"
done
e2e_expect_match "$(nsx zr-lan1 cat /etc/resolv.conf)" "nameserver 192.0.2.1" "lan1 sees its own resolv.conf"

e2e_expect "up again over a running topology" "$E2E_TOPOLOGY" up
e2e_expect "still answering after the second up" nsx zr-lan1 ping -n -q -c 1 -W 2 192.0.2.1

# A test that fails half-way still leaves nothing behind.
bash -c '. "$1/lib.sh"; e2e_init; e2e_start sleeper zr-gw sleep 60; false || exit 1' _ "$E2E_LIB_DIR" >/dev/null 2>&1
e2e_expect "a failed run tears the topology down" bash -c '! ip netns list | grep -q "^zr-"'
e2e_expect "and its resolv.conf files" bash -c '! ls -d /etc/netns/zr-* 2>/dev/null | grep -q .'
e2e_expect "down twice is fine" bash -c '"$1" down && "$1" down' _ "$E2E_TOPOLOGY"
e2e_finish
