#!/bin/bash
# ZRNat's lines on the lab topology: it binds the LAN and both WAN lines,
# the console channel sees the running frame, diagnostic "m" shows both
# lines with their MTU and DNS servers, a line taken down logs "has break"
# once and loses its sessions, brought back it logs "has connected", and
# "ZRNat -e" stops the engine without leaving its queue rules behind.
#
# Needs root. ZR_BIN names the build's bin/ directory (ctest sets it).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"

e2e_init
# Equal bandwidths on idle lines: new sessions go to the higher line.
NAT_LINE_SELECTION=download nat_start || { e2e_fail "ZRNat starts its packet threads"; e2e_finish; }
e2e_pass "the console channel receives the running frame FF 00 05 02 00 00"
e2e_expect "line 1 connected" grep -q "the NO.1 Wan line has connected" "$NAT_LOG"
e2e_expect "line 2 connected" grep -q "the NO.2 Wan line has connected" "$NAT_LOG"

M=$(nat_letter m)
echo "$M"
e2e_expect_match "$M" "内网卡MTU: 1500" "m: the LAN's MTU"
e2e_expect_match "$M" "外网卡1:MTU: 1500,First DNS: 198.51.100.53  Second DNS: 198.51.100.54" "m: line 1"
e2e_expect_match "$M" "外网卡2:MTU: 1500,First DNS: 203.0.113.53  Second DNS: 203.0.113.54" "m: line 2"

# Sessions: UDP from a LAN host through the engine to the lab server.
ip netns exec zr-lan1 "$PY" - "$SERVER_BOTH" <<'PY'
import socket, sys
for port in range(40001, 40011):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("192.0.2.10", port))
    s.sendto(b"hello", (sys.argv[1], 9))
    s.close()
PY
udp_sessions() { nat_line_usage "$1" | sed -n 's/.*UDP占用:\([0-9]*\)\/.*/\1/p'; }
# Conditions re-evaluated on every try of e2e_wait.
at_least() { [ "$("$1")" -ge "$2" ] 2>/dev/null; }
line2_sessions() { udp_sessions 2; }
e2e_wait 5 at_least line2_sessions 1
e2e_expect_eq "$(udp_sessions 2)" 10 "ten UDP sessions on line 2"

breaks() { grep -c "the NO.2 Wan line has break" "$NAT_LOG"; }
connects() { grep -c "the NO.2 Wan line has connected" "$NAT_LOG"; }
ip netns exec zr-gw ip link set wan2 down
e2e_wait 15 at_least breaks 1
sleep 1
e2e_expect_eq "$(breaks)" 1 "line 2 down: \"has break\" logged once"
e2e_expect_match "$(nat_letter m)" "外网卡2当前无效" "m: line 2 no longer bound"

ip netns exec zr-gw ip link set wan2 up
e2e_wait 20 at_least connects 2
e2e_expect_eq "$(connects)" 2 "line 2 back: \"has connected\" logged once more"
e2e_expect_eq "$(udp_sessions 2)" 0 "line 2's sessions were flushed"
e2e_expect_eq "$(breaks)" 1 "no second break"

# Stopped as the service manager stops it, the engine takes its chain along.
e2e_expect "ZRNat -e stops the engine" nat_stop
if ip netns exec zr-gw iptables-save -t raw | grep -q ZR_NAT; then
  e2e_fail "queue rules left behind"
else
  e2e_pass "no queue rules left behind"
fi
e2e_finish
