#!/bin/bash
# LanDhcp with real clients on the lab LAN (config/sample.json: range
# 192.0.2.100-199, the printer's MAC reserved 192.0.2.120):
#   - a static host already answers ARP for 192.0.2.100: it is skipped and
#     lands on the use list with that host's MAC;
#   - dhclient and busybox udhcpc get 192.0.2.101 and .102 with the LAN's
#     mask, router and DNS; the printer's MAC gets .120; a third client .103;
#   - leases confirmed while "zrctl dhcp watch" runs arrive as type 2
#     ("+"), "dhclient -r" arrives as type 3 ("-");
#   - when the static host's link goes down the liveness check gives .100
#     back within about a minute;
#   - a second LanDhcp refuses to run; "LanDhcp -e" stops the first.
. "$(dirname "$0")/dhcp_lib.sh"

dhcp_init
dhcp_client_ns zr-dstat
ip netns exec zr-dstat ip addr add 192.0.2.100/24 dev eth0
STATIC_MAC=$(dhcp_mac zr-dstat)
dhcp_client_ns zr-dc1
dhcp_client_ns zr-dc2
dhcp_client_ns zr-dc3 02:00:00:00:01:20
dhcp_client_ns zr-dc4

dhcp_start_server || { dhcp_log; e2e_output landhcp; exit 1; }
e2e_expect "LanDhcp logs its start" e2e_wait 5 grep -q "DHCP Start!" "$E2E_DIR/dhcp.log"

e2e_start watch1 zr-gw "$ZR_BIN/zrctl" dhcp watch --seconds 200
WATCH1=$E2E_DIR/watch1.log

e2e_expect_eq "$(dhcp_dhclient zr-dc1)" "192.0.2.101 255.255.255.0 192.0.2.1 192.0.2.1" \
  "dhclient: the address after the one in use, mask, router, DNS"
e2e_expect_eq "$(dhcp_udhcpc zr-dc2 udhcp-two)" "192.0.2.102 255.255.255.0 192.0.2.1 192.0.2.1" \
  "udhcpc: the next address, mask, router, DNS"
e2e_expect_eq "$(dhcp_udhcpc zr-dc3 printer | cut -d' ' -f1)" "192.0.2.120" "the reserved MAC gets its address"
e2e_expect_eq "$(dhcp_dhclient zr-dc4 | cut -d' ' -f1)" "192.0.2.103" "a third client is offered the next address"
e2e_expect "the leased host answers on its address" ip netns exec zr-gw ping -n -q -c 1 -W 2 192.0.2.102

# Confirmed 20 to 40 s after the last REQUEST, reported as type 2.
for a in 101 102 120 103; do
  e2e_expect "type 2 for 192.0.2.$a" e2e_wait 50 grep -q "^+ 192\.0\.2\.$a " "$WATCH1"
done
e2e_expect "type 2 carries udhcpc's host name" grep -q "^+ 192\.0\.2\.102 .* udhcp-two " "$WATCH1"

dhcp_dhclient_release zr-dc1
e2e_expect "dhclient -r arrives as type 3" e2e_wait 10 grep -q "^- 192\.0\.2\.101 " "$WATCH1"
e2e_stop watch1

LEASES=$(dhcp_zrctl dhcp leases)
e2e_expect_match "$LEASES" "^192\.0\.2\.100  $STATIC_MAC  -  \(found in use\)" \
  "the address the static host answers for is on the use list with its MAC"
e2e_expect_match "$LEASES" "^192\.0\.2\.120  02:00:00:00:01:20 " "the reservation is leased"
if grep -q "^192\.0\.2\.101 " <<<"$LEASES"; then e2e_fail "the released lease is still listed"; else e2e_pass "the released lease is gone"; fi

# The static host goes away; the liveness check (every 30 s) finds it silent.
e2e_start watch2 zr-gw "$ZR_BIN/zrctl" dhcp watch --seconds 120
sleep 1
ip netns exec zr-dstat ip link set eth0 down
e2e_expect "the silent address leaves the use list within about a minute (type 3)" \
  e2e_wait 75 grep -q "^- 192\.0\.2\.100 " "$E2E_DIR/watch2.log"
e2e_stop watch2
LEASES=$(dhcp_zrctl dhcp leases)
if grep -q "^192\.0\.2\.100 " <<<"$LEASES"; then e2e_fail "192.0.2.100 still leased"; else e2e_pass "192.0.2.100 is free again"; fi
e2e_expect_eq "$(dhcp_udhcpc zr-dc1 again | cut -d' ' -f1)" "192.0.2.100" "the returned address is the next one offered"

# One instance at a time; -e stops the running one through its stop event.
ip netns exec zr-gw "$ZR_BIN/LanDhcp" -d >"$E2E_DIR/second.out" 2>&1
e2e_expect "a second LanDhcp refuses to run" grep -q "This app instance has exists!" "$E2E_DIR/second.out"
ip netns exec zr-gw "$ZR_BIN/LanDhcp" -e >/dev/null 2>&1
e2e_expect_eq "$?" "101" "LanDhcp -e asks the running instance to stop"
e2e_wait_exit landhcp 10
e2e_expect_eq "$?" "1" "the running LanDhcp ends (console mode returns 1)"
e2e_expect "LanDhcp logs its end" e2e_wait 5 grep -q "DHCP End!" "$E2E_DIR/dhcp.log"
e2e_finish
