#!/bin/bash
# Line selection with real sessions. Policy "fill": with line 1's TCP range
# full, a new TCP connection goes out on line 2 while UDP still uses line
# 1; with line 1 down its sessions are flushed and new UDP sessions use line
# 2. Policy "sessions": twenty UDP sessions spread ten and ten.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init

for i in 1 2; do nat_http "web$i" "zr-inet$i" "$SERVER_BOTH" 80 || e2e_fail "web server $i"; done
# Line 1's internet accepts the SYNs that fill the range (a large backlog,
# never accepted: each SYN-ACK makes its session an established one).
e2e_start hold zr-inet1 "$PY" -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.10", 7000)); s.listen(65535)
time.sleep(3600)'
for i in 1 2; do
  e2e_start "sink$i" "zr-inet$i" "$PY" -u -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.0.10", 9999))
while True:
    data, peer = s.recvfrom(2048)
    print(peer[0], data.decode("ascii", "replace"), flush=True)'
done
ip netns exec zr-inet1 sysctl -qw net.ipv4.tcp_max_syn_backlog=65536
# The LAN host answers the SYN-ACKs of raw SYNs with nothing.
ip netns exec zr-lan1 iptables -A OUTPUT -p tcp --tcp-flags RST RST -d "$SERVER_BOTH" --dport 7000 -j DROP

udp_from() {  # namespace tag [source port]
  ip netns exec "$1" "$PY" -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[2])))
s.sendto(sys.argv[1].encode(), ("198.18.0.10", 9999))' "$2" "${3:-0}"
}
seen_on() {  # tag -> the line address its sink saw
  grep -h " $1\$" "$E2E_DIR/sink1.log" "$E2E_DIR/sink2.log" 2>/dev/null | cut -d' ' -f1 | head -1
}

NAT_LINE_SELECTION=fill nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

# 10000 SYNs from distinct ports fill line 1's TCP range. A burst this
# fast can overrun the packet queue on a busy machine; sending again only
# opens the sessions still missing (a SYN of an open session is just one
# of its packets).
send_syns() {
  ip netns exec zr-lan1 "$PY" - <<'PY'
import socket, struct, time
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
src, dst = socket.inet_aton("192.0.2.10"), socket.inet_aton("198.18.0.10")
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
for port in range(20000, 30000):
    hdr = struct.pack("!HHIIBBHHH", port, 7000, port * 7, 0, 5 << 4, 0x02, 64240, 0, 0)
    c = csum(src + dst + struct.pack("!BBH", 0, 6, len(hdr)) + hdr)
    raw.sendto(hdr[:16] + struct.pack("!H", c) + hdr[18:], ("198.18.0.10", 0))
    # Paced (at most about 5000 a second with the SYN-ACKs coming back) so
    # that the burst does not overrun the packet queue of a busy machine.
    if port % 50 == 49:
        time.sleep(0.01)
PY
}
for _ in 1 2 3 4; do
  send_syns
  for _ in $(seq 1 10); do
    nat_line_usage 1 | grep -q "TCP占用:10000/10000" && break 2
    sleep 0.5
  done
done
e2e_expect_match "$(nat_line_usage 1)" "^TCP占用:10000/10000" "line 1's TCP range is full"
# The engine's resident size with a full range (ip netns exec has become
# ZRNat, so the started pid is the engine's).
rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$(e2e_pid zrnat)/status" 2>/dev/null)
e2e_log "ZRNat resident size with line 1's TCP range full: ${rss:-?} kB"
if [ -n "$rss" ] && [ "$rss" -lt $((32 * 1024)) ]; then e2e_pass "ZRNat stays below 32 MB (${rss} kB)"
else e2e_fail "ZRNat resident size '${rss}' kB"; fi
answer=$(nat_curl zr-lan2 "http://$SERVER_BOTH/")
e2e_expect_match "$answer" "^$LINE2 5[0-9]{4} 80\$" "a new TCP connection goes out on line 2"
udp_from zr-lan2 fill-udp
sleep 0.5
e2e_expect_eq "$(seen_on fill-udp)" "$LINE1" "UDP still goes out on line 1"

# Line 1 down: its sessions go, new sessions take line 2.
ip netns exec zr-gw ip link set wan1 down
e2e_wait 20 grep -q "the NO.1 Wan line has break" "$NAT_LOG" || e2e_fail "no break logged"
m=$(nat_letter m)
e2e_expect_match "$m" "外网卡1当前无效" "line 1 is shown down"
udp_from zr-lan1 down-udp
sleep 0.5
e2e_expect_eq "$(seen_on down-udp)" "$LINE2" "with line 1 down UDP goes out on line 2"
ip netns exec zr-gw ip link set wan1 up
e2e_wait 30 bash -c "[ \$(grep -c 'the NO.1 Wan line has connected' '$NAT_LOG') -ge 2 ]" || e2e_fail "line 1 did not come back"
e2e_expect_match "$(nat_line_usage 1)" "^TCP占用:0/10000,UDP占用:0/2000" "line 1's sessions were flushed"
nat_stop || e2e_fail "ZRNat did not stop"

# Fewest sessions: twenty UDP sessions spread evenly.
NAT_LINE_SELECTION=sessions nat_start || { e2e_fail "ZRNat start (sessions)"; e2e_finish; }
for n in $(seq 1 20); do
  # From a port of its own, so that sending a lost datagram again uses the
  # same session (or opens it, when it was lost before the engine).
  udp_from zr-lan1 "spread-$n" $((41000 + n))
  e2e_wait 2 bash -c "grep -q ' spread-$n\$' '$E2E_DIR/sink1.log' '$E2E_DIR/sink2.log'" ||
    udp_from zr-lan1 "spread-$n" $((41000 + n))
done
sleep 1
e2e_expect_match "$(nat_line_usage 1)" "UDP占用:10/2000" "ten of twenty UDP sessions on line 1"
e2e_expect_match "$(nat_line_usage 2)" "UDP占用:10/2000" "ten of twenty UDP sessions on line 2"

e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
