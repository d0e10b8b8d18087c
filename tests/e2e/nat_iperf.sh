#!/bin/bash
# iperf3 TCP and UDP for 10 s each through ZRNat: no error, and every byte
# the client sent is accounted for at the server (TCP: all received; UDP at
# a rate the lab carries: no datagram lost). Then both directions of a TCP
# transfer captured at the far end of the gateway's veths, with the
# gateway's transmit checksum offload off (so that what it sends is cut and
# checksummed as on a wire) and GRO off where the capture listens (so that
# it is not put together again): every segment's checksums right, none
# over the MTU.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init

e2e_start iperf zr-inet1 iperf3 -s -B "$SERVER1"
e2e_wait_port zr-inet1 tcp 5201 5 || e2e_fail "iperf3 server"
nat_http web zr-inet1 "$SERVER1" 8080 || e2e_fail "web server"
NAT_LINE_SELECTION=fill nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

check() {  # name json-file python-condition
  "$PY" - "$2" "$3" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
if "error" in r:
    sys.exit("iperf3: " + r["error"])
e = r["end"]
ok = eval(sys.argv[2])
print(json.dumps({k: e.get(k) for k in ("sum_sent", "sum_received", "sum")}, indent=None)[:400])
sys.exit(0 if ok else 1)
PY
}
ip netns exec zr-lan1 iperf3 -c "$SERVER1" -t 10 -J >"$E2E_DIR/tcp.json" 2>&1
# iperf3 counts as sent what the client wrote into its socket; what was
# still in the socket buffers when the 10 s ended never reaches the
# server's count, so the two differ by at most those buffers.
e2e_expect "TCP 10 s: no error, all but the last buffers' worth counted at the server" check tcp "$E2E_DIR/tcp.json" \
  'e["sum_received"]["bytes"] > 0 and 0 <= e["sum_sent"]["bytes"] - e["sum_received"]["bytes"] <= 8 << 20'
# Every byte of a stream of known length arrives.
size=$((64 << 20))
got=$(ip netns exec zr-lan1 curl -s --max-time 60 "http://$SERVER1:8080/size/$size" | wc -c)
e2e_expect_eq "$got" "$size" "TCP: a 64 MB response arrives whole"
# A rate and socket buffers that a lab machine busy with other work still
# carries end to end, so that a lost datagram is the engine's.
ip netns exec zr-lan1 iperf3 -c "$SERVER1" -u -b 10M -l 1200 -w 2M -t 10 -J >"$E2E_DIR/udp.json" 2>&1
e2e_expect "UDP 10 s at 10 Mbit/s: no datagram lost" check udp "$E2E_DIR/udp.json" \
  'e["sum"]["packets"] > 0 and e["sum"]["lost_packets"] == 0'

# The wire: 20000 segments each way of a 3 s transfer.
for dev in lan0 wan1; do ip netns exec zr-gw ethtool -K "$dev" tx off >/dev/null 2>&1; done
for dir in up down; do
  # What the gateway sent: the far end's own packets leave there with the
  # checksums their stack left to the sender.
  if [ "$dir" = up ]; then where="zr-inet1 eth0"; flag=""; from=$LINE1; else where="zr-lan gw"; flag=-R; from=$SERVER1; fi
  # shellcheck disable=SC2086
  ip netns exec ${where% *} ethtool -K "${where#* }" gro off >/dev/null 2>&1
  # shellcheck disable=SC2086
  e2e_start "cap-$dir" ${where% *} tcpdump -nn -i "${where#* }" -c 20000 -w "$E2E_DIR/$dir.pcap" "tcp port 5201 and src $from"
  sleep 1
  ip netns exec zr-lan1 iperf3 -c "$SERVER1" -t 3 $flag -J >"$E2E_DIR/wire-$dir.json" 2>&1
  e2e_wait_exit "cap-$dir" 10 >/dev/null || e2e_stop "cap-$dir"
  e2e_expect "TCP $dir: every segment on the wire has right checksums, none over 1500 bytes" \
    nat_check_segments "$E2E_DIR/$dir.pcap" 1500
  e2e_expect "TCP $dir: the transfer ran" check "wire-$dir" "$E2E_DIR/wire-$dir.json" 'e["sum_received"]["bytes"] > 0'
done
e2e_expect "ZRNat is still running" nat_running
e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
