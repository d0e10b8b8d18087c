#!/bin/bash
# Bad input against ZRNat for a bounded time: malformed IP, TCP and UDP
# headers, lengths that lie, random fragments, ICMP errors, and packets to
# the translated ports that belong to no session, from a LAN host and from
# line 1's internet. The engine stays up, an established TCP connection
# keeps echoing throughout, and every frame the engine puts on either side
# is a well-formed IPv4 packet (header checksum right, lengths that agree).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init
FUZZ_SECONDS=${NAT_FUZZ_SECONDS:-30}

e2e_start echo zr-inet1 "$PY" -c '
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.1.1", 7007)); s.listen(8)
def serve(c):
    while True:
        d = c.recv(4096)
        if not d: return
        c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()'
e2e_wait_port zr-inet1 tcp 7007 5 || e2e_fail "echo server"
NAT_LINE_SELECTION=fill nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

# What the engine sends: on line 1 from the line's address, on the LAN from
# the gateway's MAC.
GWMAC=$(ip netns exec zr-gw cat /sys/class/net/lan0/address)
e2e_start capwan zr-inet1 tcpdump -nn -U -i eth0 -w "$E2E_DIR/wan.pcap" "ip src $LINE1"
e2e_start caplan zr-lan1 tcpdump -nn -U -i eth0 -w "$E2E_DIR/lan.pcap" "ether src $GWMAC and ip"
sleep 1

# The connection that must survive: one line a second, each echoed.
e2e_start keeper zr-lan1 "$PY" -u -c '
import socket, sys, time
c = socket.create_connection(("198.18.1.1", 7007), timeout=5)
end = time.time() + float(sys.argv[1]) + 4
n = 0
while time.time() < end:
    msg = ("line %d\n" % n).encode()
    c.sendall(msg)
    got = b""
    while len(got) < len(msg):
        got += c.recv(4096)
    if got != msg:
        print("mismatch", got); sys.exit(1)
    n += 1
    time.sleep(0.25)
print("echoed", n)' "$FUZZ_SECONDS"
sleep 1

FUZZER='
import random, sys, time
from scapy.all import IP, TCP, UDP, ICMP, Raw, fuzz, fragment, send, conf
conf.verb = 0
side, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
random.seed(side)
end = time.time() + seconds
count = 0
def translated_port():
    return random.randint(50000, 59999)
while time.time() < end:
    kind = random.randrange(8)
    if kind == 0:
        p = fuzz(IP(dst=target) / TCP())
    elif kind == 1:
        p = fuzz(IP(dst=target) / UDP())
    elif kind == 2:  # lengths that lie
        p = IP(dst=target, len=random.choice([20, 21, 28, 40, 1500, 65535])) / UDP(sport=5000, dport=translated_port(), len=random.randint(0, 65535)) / Raw(b"x" * random.randint(0, 64))
    elif kind == 3:  # TCP header lengths that lie
        p = IP(dst=target) / TCP(sport=random.randint(1, 65535), dport=translated_port(), dataofs=random.choice([0, 1, 4, 15]), flags=random.choice(["S", "A", "SA", "R", "F"])) / Raw(b"y" * random.randint(0, 20))
    elif kind == 4:  # random fragments
        big = IP(dst=target, id=random.randint(0, 65535)) / UDP(sport=4000, dport=translated_port()) / Raw(b"z" * random.randint(100, 3000))
        frags = fragment(big, fragsize=random.choice([8, 64, 512]))
        random.shuffle(frags)
        for f in frags[: random.randint(1, len(frags))]:
            send(f)
        count += 1
        continue
    elif kind == 5:  # ICMP errors quoting made-up packets
        p = IP(dst=target) / ICMP(type=random.choice([3, 11, 12]), code=random.randint(0, 15)) / IP(src=target, dst="198.18.9.9") / UDP(sport=translated_port(), dport=53)
    elif kind == 6:  # to the translated ports, no session
        p = IP(dst=target) / random.choice([TCP(dport=translated_port(), flags="A"), UDP(dport=random.randint(50000, 51999))]) / Raw(b"n")
    else:
        p = fuzz(IP(dst=target, proto=random.choice([1, 6, 17])))
    send(p)
    count += 1
print("sent", count)
'
e2e_start fuzzlan zr-lan1 "$PY" -c "$FUZZER" lan 198.18.1.1 "$FUZZ_SECONDS"
e2e_start fuzzwan zr-inet1 "$PY" -c "$FUZZER" wan "$LINE1" "$FUZZ_SECONDS"
e2e_wait_exit fuzzlan $((FUZZ_SECONDS + 30)) >/dev/null
e2e_wait_exit fuzzwan $((FUZZ_SECONDS + 30)) >/dev/null
e2e_log "fuzz: lan $(e2e_output fuzzlan | tail -1), wan $(e2e_output fuzzwan | tail -1)"

e2e_wait_exit keeper 30
e2e_expect_eq "$?" 0 "the established connection kept echoing ($(e2e_output keeper | tail -1))"
e2e_expect "ZRNat is still running" nat_running
fresh_echo() {
  ip netns exec zr-lan1 "$PY" -c '
import socket, sys
c = socket.create_connection(("198.18.1.1", 7007), timeout=5)
c.sendall(b"fresh\n")
got = b""
while len(got) < 6:
    d = c.recv(64)
    if not d: break
    got += d
sys.exit(0 if got == b"fresh\n" else 1)'
}
e2e_expect "a fresh connection still works" fresh_echo
sleep 0.5
e2e_stop capwan
e2e_stop caplan

check_pcap() {
  "$PY" - "$1" <<'PY'
import sys
from scapy.all import rdpcap, IP, raw
bad = 0
packets = rdpcap(sys.argv[1])
for p in packets:
    b = raw(p)[14:]
    if len(b) < 20 or b[0] >> 4 != 4:
        bad += 1; continue
    ihl = (b[0] & 15) * 4
    total = int.from_bytes(b[2:4], "big")
    s = sum(int.from_bytes(b[i:i + 2], "big") for i in range(0, ihl, 2))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    if ihl < 20 or total < ihl or total > len(b) or s != 0xFFFF:
        bad += 1
print(len(packets), "frames,", bad, "malformed")
sys.exit(1 if bad or not packets else 0)
PY
}
e2e_expect "line 1: nothing malformed left the engine" check_pcap "$E2E_DIR/wan.pcap"
e2e_expect "LAN: nothing malformed left the engine" check_pcap "$E2E_DIR/lan.pcap"
e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
