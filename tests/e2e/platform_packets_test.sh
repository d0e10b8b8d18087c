#!/bin/bash
# The packet platform layers against the real kernel in the lab topology:
# interface list and change watcher, neighbour table, ARP probe, the queue
# rules chain, capture on two queues with batch verdicts, --queue-bypass
# when the reader dies, queue overflow counted, frames sent through
# AF_PACKET (one and a burst), and a packet handed to the host's stack.
. "$(dirname "$0")/lib.sh"
e2e_init

PROBE="$ZR_BIN/zr_platform_probe"
nsx() { ip netns exec "$@"; }
mac_of() { nsx "$1" cat "/sys/class/net/$2/address"; }
ifindex_of() { nsx "$1" cat "/sys/class/net/$2/ifindex"; }
chain_text() { nsx zr-gw iptables-save -t raw; }

LAN1_MAC=$(mac_of zr-lan1 eth0)
LAN2_MAC=$(mac_of zr-lan2 eth0)
LAN0_INDEX=$(ifindex_of zr-gw lan0)

# --- interfaces -------------------------------------------------------------
list=$(nsx zr-gw "$PROBE" netlink list)
e2e_expect_match "$list" "^if $LAN0_INDEX lan0 hw=$(mac_of zr-gw lan0) mtu=1500 type=1 up=1 running=1 gw=none addr=192.0.2.1/24$" "lan0 as listed"
e2e_expect_match "$list" " wan1 .*gw=198\.51\.100\.1 addr=198\.51\.100\.2/24" "wan1 with its gateway"
e2e_expect_match "$list" " wan2 .*gw=203\.0\.113\.1 addr=203\.0\.113\.2/24" "wan2 with its gateway"

e2e_start watch zr-gw "$PROBE" netlink watch 5000
e2e_wait 3 grep -q watching "$E2E_DIR/watch.log"
nsx zr-gw ip addr add 198.51.100.3/24 dev wan1
e2e_wait_exit watch 6
e2e_expect_match "$(e2e_output watch)" "^changed$" "an added address is seen by the watcher"
list=$(nsx zr-gw "$PROBE" netlink list)
e2e_expect_match "$list" "addr=198\.51\.100\.2/24 addr=198\.51\.100\.3/24" "addresses in the kernel's order"
nsx zr-gw ip addr del 198.51.100.3/24 dev wan1

nsx zr-gw ping -n -q -c 1 -W 2 198.51.100.1 >/dev/null
e2e_expect_match "$(nsx zr-gw "$PROBE" netlink neigh wan1 198.51.100.1)" "^neigh $(mac_of zr-inet1 eth0)$" "neighbour entry of the line 1 gateway"

# --- ARP ----------------------------------------------------------------------
e2e_expect_match "$(nsx zr-gw "$PROBE" arp lan0 192.0.2.10)" "^mac $LAN1_MAC after" "probe finds lan1 (sender 0.0.0.0)"
e2e_expect_match "$(nsx zr-gw "$PROBE" arp lan0 192.0.2.11 192.0.2.1)" "^mac $LAN2_MAC after" "request with our address finds lan2"
out=$(nsx zr-gw "$PROBE" arp lan0 192.0.2.99)
e2e_expect_match "$out" "^timeout after (29[0-9]|[3-9][0-9][0-9]) ms$" "a free address times out after its 300 ms (not sooner)"

# --- queue rules ----------------------------------------------------------
ICMP_RULE="in=lan0,proto=icmp,dst=192.0.2.1/32,queue=7"
UDP_RULE="in=lan0,proto=udp,dport=9999,queue=8"
e2e_expect "rules install" nsx zr-gw "$PROBE" rules install "$ICMP_RULE" "$UDP_RULE"
e2e_expect "rules install again (a leftover chain)" nsx zr-gw "$PROBE" rules install "$ICMP_RULE" "$UDP_RULE"
e2e_expect_eq "$(chain_text | grep -c '^-A PREROUTING -j ZR_NAT$')" 1 "exactly one jump"
e2e_expect_eq "$(chain_text | grep -c '^-A ZR_NAT .*NFQUEUE')" 2 "both queue rules, once each"
e2e_expect_match "$(chain_text)" "-A ZR_NAT -d 192.0.2.1/32 -i lan0 -p icmp -j NFQUEUE --queue-num 7 --queue-bypass" "icmp rule as loaded"

# --- capture and verdicts ---------------------------------------------------
e2e_start cap zr-gw "$PROBE" capture 7,8 4 8000 drop
e2e_wait 3 grep -q ready "$E2E_DIR/cap.log"
e2e_expect "dropped pings get no answer" bash -c '! ip netns exec zr-lan1 ping -n -q -c 3 -i 0.2 -W 1 192.0.2.1'
nsx zr-lan2 python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b"kind8", ("192.0.2.1", 9999))'
e2e_wait_exit cap 10
out=$(e2e_output cap)
e2e_expect_eq "$(grep -c "^pkt queue=7 in=$LAN0_INDEX mac=$LAN1_MAC len=84 wire=84 proto=1 src=192.0.2.10 dst=192.0.2.1$" <<<"$out")" 3 "three pings on queue 7 with input index and source MAC"
e2e_expect_match "$out" "^pkt queue=8 in=$LAN0_INDEX mac=$LAN2_MAC len=33 wire=33 proto=17 src=192.0.2.11 dst=192.0.2.1$" "the UDP datagram on queue 8"
e2e_expect_match "$out" "^counters packets=4 truncated=0 malformed=0 enobufs=0 verdictErrors=0$" "capture counters"

e2e_start cap zr-gw "$PROBE" capture 7,8 3 8000 accept
e2e_wait 3 grep -q ready "$E2E_DIR/cap.log"
ping_out=$(nsx zr-lan1 ping -n -q -c 3 -i 0.2 -W 2 192.0.2.1)
answered=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$ping_out")
e2e_expect "accepted pings are answered" test "${answered:-0}" -ge 2
e2e_wait_exit cap 15
e2e_expect_eq "$(e2e_output cap | grep -c '^pkt queue=7')" "$answered" "and every answered one was seen on the way" ||
  { echo "$ping_out"; e2e_output cap; }

# The reader dies with the rules in place: --queue-bypass lets traffic on.
e2e_start cap zr-gw "$PROBE" capture 7,8 0 60000 drop
e2e_wait 3 grep -q ready "$E2E_DIR/cap.log"
e2e_stop cap KILL 2
e2e_expect "after the reader was killed, pings to the gateway pass" nsx zr-lan1 ping -n -q -c 2 -i 0.2 -W 2 192.0.2.1

# A slow reader with a short queue: the kernel drops, and says how many.
e2e_start cap zr-gw "$PROBE" capture 7 0 6000 accept 4 300
e2e_wait 3 grep -q ready "$E2E_DIR/cap.log"
nsx zr-lan1 ping -n -q -c 200 -i 0.002 -W 1 192.0.2.1 >/dev/null 2>&1
e2e_stop cap TERM 5
out=$(e2e_output cap)
dropped=$(sed -n 's/^kstats queue=7 waiting=[0-9]* dropped=\([0-9]*\) .*/\1/p' <<<"$out")
e2e_expect "queue-full drops are counted ($dropped)" test "${dropped:-0}" -gt 0

e2e_expect "rules remove" nsx zr-gw "$PROBE" rules remove
e2e_expect "rules remove when gone" nsx zr-gw "$PROBE" rules remove
e2e_expect "chain and jump are gone" bash -c '! ip netns exec zr-gw iptables-save -t raw | grep -q ZR_NAT'

# --- sending ------------------------------------------------------------------
UDP_SINK='import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 9999))
s.settimeout(3)
n = 0
while True:
    try:
        d = s.recv(200)
    except socket.timeout:
        break
    n += 1
    if n == 1:
        print(d.decode(), flush=True)
print("count", n, flush=True)'
e2e_start sink zr-lan1 python3 -c "$UDP_SINK"
e2e_wait_port zr-lan1 udp 9999
out=$(nsx zr-gw "$PROBE" send lan0 1 "$LAN1_MAC" 198.18.0.10 192.0.2.10 9999)
e2e_expect_match "$out" "^framing=ethernet" "lan0 takes Ethernet frames"
e2e_expect_match "$out" "^sent 1 refused 0 failures 0$" "one frame sent"
nsx zr-gw "$PROBE" send lan0 200 "$LAN1_MAC" 198.18.0.10 192.0.2.10 9999 >/dev/null
e2e_wait_exit sink 10
e2e_expect_match "$(e2e_output sink)" "^zr-frame-0$" "lan1 received the frame as built"
e2e_expect_match "$(e2e_output sink)" "^count 201$" "and the burst of 200, all of it"

# The interface vanishes under a bound sender: sends are refused, nothing crashes.
nsx zr-gw ip link add vanish0 type veth peer name vanish1
nsx zr-gw ip link set vanish0 up
nsx zr-gw ip link set vanish1 up
e2e_start vanish zr-gw "$PROBE" send vanish0 40 02:00:00:00:00:01 192.0.2.1 192.0.2.10 9999 25
sleep 0.3
nsx zr-gw ip link del vanish0
e2e_wait_exit vanish 10
rc=$?
e2e_expect_eq "$rc" 0 "the sender outlives its interface"
e2e_expect_match "$(e2e_output vanish)" "^refused send on interface [0-9]+: No such device" "and says why it refuses"
e2e_expect_match "$(e2e_output vanish)" "^sent [1-9][0-9]* refused 0 failures [1-9][0-9]*$" "frames before, failures after"

nsx zr-gw ip tuntap add dev tun0 mode tun
nsx zr-gw ip link set tun0 up
e2e_expect_match "$(nsx zr-gw "$PROBE" send tun0 1 00:00:00:00:00:00 198.51.100.2 198.18.0.10 9999)" "^framing=ip" "a link without Ethernet header takes IP packets"

before=$(nsx zr-gw nstat -az IcmpInEchos | awk '/IcmpInEchos/ {print $2}')
e2e_expect "a packet handed to the host" nsx zr-gw "$PROBE" deliver 192.0.2.10 192.0.2.1
after=$(nsx zr-gw nstat -az IcmpInEchos | awk '/IcmpInEchos/ {print $2}')
e2e_expect_eq "$((after - before))" 1 "reaches the host's own ICMP"

e2e_finish
