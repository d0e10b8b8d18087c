#!/bin/bash
# ZRNat beside the kernel's own NAT on the same lab, in one run, once with
# the veths' offloads on (as veth and real NICs run by default: TSO
# aggregates from the hosts, GRO, checksums left to the sender) and once
# with them all off. For each: line 1 through the kernel's nftables
# masquerade (forwarding on), the queue floor, ZRNat as it runs (taking
# TCP aggregates) and ZRNat without aggregates (ZR_QUEUE_GSO=0, the path
# as it was) (forwarding off). Prints iperf3 TCP throughput, the rate of
# 64-byte UDP datagrams that arrive, and the median ping round trip of
# each, with the ratios to the kernel.
#
# The queue floor, when bench/capture_realq is built: the kernel's NAT
# again, with every packet of the line's traffic passing through the
# netfilter queue to a loop that only accepts it in batches (taking
# aggregates whole when offloads are on, as the engine's TCP queues do).
# What ZRNat adds over that floor is the cost of its own threads and
# translation; the floor's own cost over the kernel is the queue's, and it
# moves with the load of the machine, so all are measured together.
#
# A benchmark, not a test: it fails only when a measurement cannot be
# made. BENCH_SECONDS sets each iperf3 run (10); BENCH_OFFLOADS "on off"
# (both) or one of them; ZR_BENCH names the build's bench/ folder (beside
# ZR_BIN's bin/).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init
SECONDS_EACH=${BENCH_SECONDS:-10}
FLOOR_TOOL=${ZR_BENCH:-$NAT_BIN/../bench}/capture_realq

e2e_start iperf zr-inet1 iperf3 -s -B "$SERVER1"
e2e_wait_port zr-inet1 tcp 5201 5 || { e2e_fail "iperf3 server"; e2e_finish; }

measure() {  # label -> "tcp_bps udp_pps rtt_us" in $E2E_DIR/$label
  local label=$1
  ip netns exec zr-lan1 iperf3 -c "$SERVER1" -t "$SECONDS_EACH" -J >"$E2E_DIR/$label-tcp.json" 2>&1
  ip netns exec zr-lan1 iperf3 -c "$SERVER1" -u -l 64 -b 0 -t "$SECONDS_EACH" -J >"$E2E_DIR/$label-udp.json" 2>&1
  ip netns exec zr-lan1 ping -n -q -c 3 "$SERVER1" >/dev/null 2>&1
  ip netns exec zr-lan1 ping -n -c 400 -i 0.005 "$SERVER1" >"$E2E_DIR/$label-ping.txt" 2>&1
  "$PY" - "$E2E_DIR/$label" <<'PY'
import json, re, statistics, sys
base = sys.argv[1]
tcp = json.load(open(base + "-tcp.json"))["end"]["sum_received"]["bits_per_second"]
u = json.load(open(base + "-udp.json"))["end"]["sum"]
pps = (u["packets"] - u["lost_packets"]) / u["seconds"]
ping = open(base + "-ping.txt").read()
rtts = [float(x) for x in re.findall(r"time=([0-9.]+) ms", ping)]
if not rtts:
    sys.exit("no ping answers:\n" + ping[-600:])
print(tcp, pps, statistics.median(rtts) * 1000)
PY
}

# One offload setting: prints its table. Fails only when the kernel or
# ZRNat could not be measured.
bench() {  # on|off
  local mode=$1 kernel floor zrnat old aggregates=""
  "$E2E_TOPOLOGY" offloads "$mode"
  [ "$mode" = on ] && aggregates=aggregates

  ip netns exec zr-gw sysctl -qw net.ipv4.ip_forward=1
  ip netns exec zr-gw nft -f - <<'NFT'
table ip zr_bench {
  chain post { type nat hook postrouting priority 100; oifname "wan1" masquerade; }
}
NFT
  kernel=$(measure "kernel-$mode") || kernel=""
  floor=""
  if [ -n "$kernel" ] && [ -x "$FLOOR_TOOL" ]; then
    e2e_start floor zr-gw "$FLOOR_TOOL" accept lan0 wan1 "$LINE1" "$((2 * SECONDS_EACH + 12))" $aggregates
    sleep 0.7
    floor=$(measure "floor-$mode") || floor=""
    e2e_wait_exit floor "$((2 * SECONDS_EACH + 20))" >/dev/null
    e2e_output floor | grep '^accept' >&2
  elif [ -n "$kernel" ]; then
    echo "queue floor not measured: no $FLOOR_TOOL (a build with ZR_BENCH=ON, or ZR_BENCH=its bench folder)" >&2
  fi
  ip netns exec zr-gw nft delete table ip zr_bench
  ip netns exec zr-gw sysctl -qw net.ipv4.ip_forward=0
  [ -n "$kernel" ] || { e2e_fail "kernel NAT measurement, offloads $mode"; return 1; }

  NAT_LINE_SELECTION=fill nat_start || { e2e_fail "ZRNat start"; return 1; }
  zrnat=$(measure "zrnat-$mode") || zrnat=""
  nat_stop
  grep -a "packet path" "$NAT_LOG" | tail -n 1 | sed 's/.*packet path/  ZRNat: packet path/' >&2
  ZR_QUEUE_GSO=0 NAT_LINE_SELECTION=fill nat_start || { e2e_fail "ZRNat start without aggregates"; return 1; }
  old=$(ZR_QUEUE_GSO=0 measure "old-$mode") || old=""
  nat_stop
  [ -n "$zrnat" ] || { e2e_fail "ZRNat measurement, offloads $mode"; return 1; }

  "$PY" - "$mode" "$kernel" "$zrnat" "$floor" "$old" <<'PY'
import sys
mode = sys.argv[1]
k = [float(x) for x in sys.argv[2].split()]
z = [float(x) for x in sys.argv[3].split()]
f = [float(x) for x in sys.argv[4].split()] if sys.argv[4] else None
o = [float(x) for x in sys.argv[5].split()] if sys.argv[5] else None
print("offloads %s" % mode)
print("                     kernel NAT        ZRNat     ZRNat/kernel")
print("TCP throughput   %10.1f Mbit/s %8.1f Mbit/s   %6.2f" % (k[0] / 1e6, z[0] / 1e6, z[0] / k[0]))
print("UDP 64-byte rate %10.0f pkt/s  %8.0f pkt/s    %6.2f" % (k[1], z[1], z[1] / k[1]))
print("ping median RTT  %10.0f us     %8.0f us       %6.2f  (added %+.0f us)" % (k[2], z[2], z[2] / k[2], z[2] - k[2]))
if f:
    print("queue floor (kernel NAT behind a queue that only accepts):")
    print("TCP throughput   %10.1f Mbit/s  (%.2f of the kernel; ZRNat %.2f of the floor)" % (f[0] / 1e6, f[0] / k[0], z[0] / f[0]))
    print("UDP 64-byte rate %10.0f pkt/s   (%.2f of the kernel; ZRNat %.2f of the floor)" % (f[1], f[1] / k[1], z[1] / f[1]))
    print("ping median RTT  %10.0f us      (added %+.0f us; ZRNat adds %+.0f us over the floor)" % (f[2], f[2] - k[2], z[2] - f[2]))
if o:
    print("ZRNat without aggregates (ZR_QUEUE_GSO=0):")
    print("TCP throughput   %10.1f Mbit/s  (%.2f of the kernel)" % (o[0] / 1e6, o[0] / k[0]))
    print("UDP 64-byte rate %10.0f pkt/s   (%.2f of the kernel)" % (o[1], o[1] / k[1]))
    print("ping median RTT  %10.0f us      (added %+.0f us)" % (o[2], o[2] - k[2]))
PY
}

for mode in ${BENCH_OFFLOADS:-on off}; do
  bench "$mode" && e2e_pass "measured with offloads $mode"
done
e2e_finish
