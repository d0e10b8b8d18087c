#!/bin/bash
# Line 1 with an MTU of 1400: a SYN's MSS of 1460 leaves clamped to 1360
# (and the server's reaches the LAN host clamped too); a 1500-byte UDP
# datagram crosses as two fragments of 1396 and 124 bytes that the receiver
# puts together; 8 MB sent by a LAN host (aggregates, when the lab's
# offloads are on) leave on the line in segments of at most 1400 bytes with
# right checksums, captured beyond the line with the gateway's transmit
# checksum offload off (it cuts as on a wire) and GRO off at the capture
# (nothing is put together again). Then IP-MAC binding
# on: the host with the bound MAC gets out, the same address from another
# MAC and an unbound address do not.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init

nat_http web1 zr-inet1 "$SERVER1" 80 || e2e_fail "web server"
# A UDP receiver that logs the length and digest of each datagram.
e2e_start sink zr-inet1 "$PY" -u -c '
import hashlib, socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.1.1", 9999))
while True:
    data, peer = s.recvfrom(65535)
    print(len(data), hashlib.md5(data).hexdigest(), peer[0], peer[1], data[:12].decode("ascii", "replace"), flush=True)
'
e2e_wait_port zr-inet1 udp 9999 5

NAT_LINE_SELECTION=fill NAT_MTU1=1400 nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

# MSS: both directions of the handshake.
e2e_start syn1 zr-inet1 tcpdump -nn -l -v -i eth0 "tcp[tcpflags] & tcp-syn != 0 and dst port 80"
e2e_start syn2 zr-lan1 tcpdump -nn -l -v -i eth0 "tcp[tcpflags] & tcp-syn != 0 and src port 80"
sleep 1
answer=$(nat_curl zr-lan1 "http://$SERVER1/")
sleep 0.5
e2e_stop syn1
e2e_stop syn2
e2e_expect_match "$answer" "^$LINE1 5[0-9]{4} 80\$" "curl over line 1"
e2e_expect_match "$(e2e_output syn1)" "mss 1360" "the SYN leaves line 1 with MSS 1360"
e2e_expect_match "$(e2e_output syn2)" "mss 1360" "the SYN-ACK reaches the LAN host with MSS 1360"

# A datagram of 1500 bytes over the 1400-byte line.
e2e_start frag zr-inet1 tcpdump -nn -l -v -i eth0 "udp or (ip[6:2] & 0x1fff != 0)"
sleep 1
sum=$(ip netns exec zr-lan1 "$PY" -c '
import hashlib, socket
data = b"zr-e2e-frag:" + bytes(i % 251 for i in range(1460))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, 10, 0)  # IP_MTU_DISCOVER: IP_PMTUDISC_DONT
s.sendto(data, ("198.18.1.1", 9999))
print(len(data), hashlib.md5(data).hexdigest())
')
sleep 1
e2e_stop frag
e2e_expect_match "$(e2e_output sink)" "^$sum $LINE1 5[01][0-9]{3} zr-e2e-frag:" "the receiver put the 1472-byte datagram together"
e2e_expect_match "$(e2e_output frag)" "offset 0, flags \[\+\], proto UDP \(17\), length 1396" "first piece: 1396 bytes, more fragments"
e2e_expect_match "$(e2e_output frag)" "offset 1376, flags \[none\], proto UDP \(17\), length 124" "second piece: 124 bytes at offset 1376"

# 8 MB from a LAN host over the 1400-byte line.
e2e_start tcpsink zr-inet1 "$PY" -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.1.1", 9997))
s.listen(1)
c, _ = s.accept()
n = 0
while True:
    b = c.recv(1 << 20)
    if not b:
        break
    n += len(b)
print("received", n, flush=True)
'
e2e_wait_port zr-inet1 tcp 9997 5
ip netns exec zr-gw ethtool -K wan1 tx off >/dev/null 2>&1
ip netns exec zr-inet1 ethtool -K eth0 gro off >/dev/null 2>&1
e2e_start wire zr-inet1 tcpdump -nn -i eth0 -c 4000 -w "$E2E_DIR/wire.pcap" "tcp port 9997 and src $LINE1"
sleep 1
ip netns exec zr-lan1 "$PY" -c '
import socket
s = socket.create_connection(("198.18.1.1", 9997), timeout=20)
s.sendall(bytes(range(256)) * 32768)
s.close()
'
e2e_wait_exit tcpsink 20 >/dev/null
e2e_wait_exit wire 10 >/dev/null || e2e_stop wire
e2e_expect_match "$(e2e_output tcpsink)" "^received 8388608\$" "8 MB over the 1400-byte line arrive whole"
e2e_expect "no segment over 1400 bytes on the 1400-byte line, every checksum right" \
  nat_check_segments "$E2E_DIR/wire.pcap" 1400

nat_stop || e2e_fail "ZRNat did not stop"

# IP-MAC binding: only 192.0.2.10 with zr-lan1's own MAC.
MAC1=$(ip netns exec zr-lan1 cat /sys/class/net/eth0/address)
GWMAC=$(ip netns exec zr-gw cat /sys/class/net/lan0/address)
NAT_LINE_SELECTION=fill \
NAT_BINDING="{ \"enabled\": true, \"allowUnbound\": false, \"bindings\": [ { \"address\": \"$LAN1\", \"mac\": \"$MAC1\" } ] }" \
  nat_start || { e2e_fail "ZRNat start with binding"; e2e_finish; }
# Each sender uses a port of its own: the binding is checked when a packet
# opens a session, and a packet of an existing session is not checked again.
send_udp() {  # namespace source-address tag source-port
  ip netns exec "$1" "$PY" - "$2" "$3" "$GWMAC" "$4" <<'PY'
import sys
from scapy.all import Ether, IP, UDP, sendp, conf, get_if_hwaddr
conf.verb = 0
src, tag, gw, sport = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sendp(Ether(src=get_if_hwaddr("eth0"), dst=gw) / IP(src=src, dst="198.18.1.1") / UDP(sport=sport, dport=9999) / tag.encode(),
      iface="eth0")
PY
}
send_udp zr-lan1 "$LAN1" bound-host 41000
send_udp zr-lan2 "$LAN1" spoofed-mac 41001
send_udp zr-lan2 "$LAN2" unbound-host 41002
sleep 1
out=$(e2e_output sink)
e2e_expect_match "$out" " bound-host\$" "the bound host with its MAC gets out"
if grep -q "spoofed-mac" <<<"$out"; then e2e_fail "the bound address from another MAC got out"; else e2e_pass "the bound address from another MAC is refused"; fi
if grep -q "unbound-host" <<<"$out"; then e2e_fail "an unbound host got out"; else e2e_pass "an unbound host is refused"; fi

nat_stop || e2e_fail "ZRNat did not stop"
e2e_finish
