#!/bin/bash
# LanDhcp's socket and console channel under bad input, on the lab LAN with
# a pool of 20 addresses: datagrams of every length 0..8192, malformed
# options (a length past the end, a host name of 255 bytes, no cookie, no
# end option), thousands of DISCOVERs from random MACs (the pool runs dry,
# "There is no free IP!", the offers expire and the pool refills), and a
# console that never reads. LanDhcp must keep running, keep its memory, and
# serve a real client at the end.
. "$(dirname "$0")/dhcp_lib.sh"

cat >"/tmp/zr-dhcp-bad-$$.json" <<'EOJ'
{
  "lan": { "interface": "lan0", "address": "192.0.2.1", "mask": "255.255.255.0", "mac": "02:00:00:00:01:01" },
  "wan": [ { "interface": "wan1", "mac": "02:00:00:00:02:01", "address": "198.51.100.2",
             "mask": "255.255.255.0", "gateway": "198.51.100.1" } ],
  "dhcp": { "ranges": ["192.0.2.100-192.0.2.119"], "gateways": ["192.0.2.1"], "dns": ["192.0.2.1"] }
}
EOJ
CONFIG=/tmp/zr-dhcp-bad-$$.json
dhcp_init "$CONFIG"
rm -f "$CONFIG"
dhcp_client_ns zr-dbad
ip netns exec zr-dbad ip addr add 192.0.2.250/24 dev eth0  # outside the pool: a sender for the UDP socket
dhcp_client_ns zr-dgood
dhcp_start_server || { dhcp_log; e2e_output landhcp; exit 1; }
PID=$(e2e_pid landhcp)
rss() { awk '/^VmRSS/ {print $2}' "/proc/$PID/status"; }
RSS0=$(rss)

ip netns exec zr-dbad "$PY" "$ZR_SRC/tests/e2e/dhcp_flood.py" crafted eth0 >"$E2E_DIR/crafted.out" 2>&1
e2e_expect "a host name of 255 bytes still gets an offer" grep -q "^host name of 255: offer 192.0.2" "$E2E_DIR/crafted.out"
e2e_expect "an options area without an end still gets an offer" grep -q "^no end option: offer" "$E2E_DIR/crafted.out"
e2e_expect "LanDhcp survives malformed options" e2e_running landhcp

# Random options after a DISCOVER head take offers too: after the crafted cases.
ip netns exec zr-dbad "$PY" "$ZR_SRC/tests/e2e/dhcp_flood.py" lengths eth0 >"$E2E_DIR/lengths.out" 2>&1
e2e_expect "datagrams of every length 0..8192 were sent" grep -q "sent 8193" "$E2E_DIR/lengths.out"
e2e_expect "LanDhcp survives every length" e2e_running landhcp

ip netns exec zr-dbad "$PY" "$ZR_SRC/tests/e2e/dhcp_flood.py" flood eth0 3000 >"$E2E_DIR/flood.out" 2>&1
e2e_expect "3000 DISCOVERs from random MACs were sent" grep -q "sent 3000" "$E2E_DIR/flood.out"
e2e_expect "the pool runs dry: There is no free IP!" e2e_wait 30 grep -q "There is no free IP!" "$E2E_DIR/dhcp.log"
e2e_expect "LanDhcp survives the flood" e2e_running landhcp

# The unanswered offers stand 20 to 40 s; then a real client is served.
e2e_expect "the pool refills: udhcpc gets an address" e2e_wait 60 dhcp_udhcpc zr-dgood after-flood

ip netns exec zr-gw "$PY" "$ZR_SRC/tests/e2e/dhcp_flood.py" lazy 1966 8 >"$E2E_DIR/lazy.out" 2>&1
e2e_log "console that never reads: $(cat "$E2E_DIR/lazy.out")"
e2e_expect "LanDhcp survives a console that never reads" e2e_running landhcp
RSS1=$(rss)
e2e_log "LanDhcp resident memory: ${RSS0} kB at start, ${RSS1} kB after the bad input"
if [ $((RSS1 - RSS0)) -lt 32768 ]; then e2e_pass "memory stays bounded"; else e2e_fail "memory grew by $((RSS1 - RSS0)) kB"; fi
e2e_expect "the next console is served" e2e_wait 10 dhcp_zrctl dhcp leases
e2e_finish
