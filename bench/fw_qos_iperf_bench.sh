#!/bin/bash
# What the line shaping costs the traffic through the gateway, on the lab
# topology: iperf3 TCP from a LAN host to a server behind line 1 through
# ZRNat with the Firewall running, in turns with QoS off and with QoS on at
# a bandwidth far above what the path carries (both lines shaped in both
# directions, 20 service rules that the test traffic walks past to level 4),
# in the same run. Uploads and downloads (iperf3 -R) take turns. Prints each
# turn, the means and medians per direction and their ratios (on / off).
#
#   bench/fw_qos_iperf_bench.sh [SECONDS per turn, 5] [CYCLES, 3] [DECLARED kbit/s, 25000000]
#
# The declared bandwidth is what the console gives a line; the shaper keeps
# four fifths of it (25000000 declared: 20 Gbit/s, far above the 5-6 Gbit/s
# that the lab path carries with its offloads on; 1 Gbit/s would be the
# limit, not a shaper far above it). A cycle is four turns per
# direction: off, on, on, off.
#
# Needs root. ZR_BIN names the build's bin/ folder.
set -u
SRC=${ZR_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
: "${ZR_BIN:=$SRC/build/release/bin}"
SECONDS_PER_TURN=${1:-5}
CYCLES=${2:-3}
DECLARED=${3:-25000000}
. "$SRC/tests/e2e/lib.sh"
. "$SRC/tests/e2e/nat_lib.sh"
. "$SRC/tests/e2e/fw_lib.sh"
e2e_init
fw_use_gateway_macs

FW_RULES='{ "level": 1, "levels": [ { "level": 1, "rules": [
  { "side": "lan", "protocol": "tcp", "action": "pass" },
  { "side": "lan", "protocol": "udp", "action": "pass" },
  { "side": "lan", "protocol": "icmp", "action": "pass", "icmpType": 8 } ] } ] }'
# Ten rules a direction on ports the test traffic does not use.
qos_rules() {
  local i out=""
  for ((i = 0; i < 10; i++)); do
    out+="{ \"level\": $((1 + i % 3)), \"protocol\": \"$([ $((i % 2)) = 0 ] && echo tcp || echo udp)\", \"remotePorts\": $((6000 + i)) }"
    [ "$i" -lt 9 ] && out+=", "
  done
  printf '%s' "$out"
}
QOS_ON="{ \"enabled\": true, \"sendRules\": [ $(qos_rules) ], \"receiveRules\": [ $(qos_rules) ] }"
QOS_OFF='{ "enabled": false }'

e2e_start iperf zr-inet1 iperf3 -s -B "$SERVER1"
e2e_wait_port zr-inet1 tcp 5201 5 || { echo "no iperf3 server" >&2; exit 1; }
FW_QOS=$QOS_OFF
NAT_DOWNLOAD_KBPS=$DECLARED NAT_LINE_SELECTION=fill NAT_EXTRA_JSON=$(fw_extra_json) nat_start ||
  { echo "ZRNat did not start" >&2; exit 1; }
fw_start >/dev/null || { echo "Firewall did not start" >&2; exit 1; }

# How often the trees held a packet back for want of tokens (HTB's
# "overlimits"): 0 means the shaper never shaped, only classified.
OVERLIMITS=0
overlimits() {  # device
  ip netns exec zr-gw tc -s qdisc show dev "$1" 2>/dev/null |
    awk '$2 == "htb" && $3 == "5a52:" { getline; for (i = 1; i < NF; i++) if ($i == "overlimits") n = $(i + 1) + 0 }
         END { print n + 0 }'
}
WAN1=$(ip netns exec zr-gw cat /sys/class/net/wan1/ifindex)

qos() {  # on|off
  if [ "$1" = off ]; then
    OVERLIMITS=$((OVERLIMITS + $(overlimits wan1) + $(overlimits "zrifb$WAN1")))
  fi
  if [ "$1" = on ]; then FW_QOS=$QOS_ON; else FW_QOS=$QOS_OFF; fi
  NAT_DOWNLOAD_KBPS=$DECLARED fw_apply || exit 1
  fw_zrctl reload-qos >/dev/null || exit 1
  # The reload is done once the trees are there (or gone).
  local want=0 i
  [ "$1" = on ] && want=1
  for ((i = 0; i < 50; i++)); do
    [ "$(ip netns exec zr-gw tc qdisc show dev wan1 | grep -c 'htb 5a52:')" = "$want" ] && return 0
    sleep 0.1
  done
  echo "QoS did not turn $1" >&2
  exit 1
}

turn() {  # label iperf-args...
  local label=$1 bps
  shift
  bps=$(ip netns exec zr-lan1 iperf3 -c "$SERVER1" -t "$SECONDS_PER_TURN" -O 1 -J "$@" 2>/dev/null |
    "$PY" -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' 2>/dev/null)
  echo "$label ${bps:-0}"
}

results=()
state=off
for ((c = 0; c < CYCLES; c++)); do
  for want in off on on off; do
    [ "$want" != "$state" ] && qos "$want" && state=$want
    results+=("$(turn "up-$want")" "$(turn "down-$want" -R)")
  done
done
[ "$state" = on ] && qos off
fw_stop >/dev/null
nat_stop
echo "QoS on: both lines at $((DECLARED * 8 / 10)) kbit/s each way; packets held back by line 1's trees: $OVERLIMITS"
printf '%s\n' "${results[@]}" | "$PY" -c '
import statistics, sys
turns = [line.split() for line in sys.stdin if line.strip()]
for label, bps in turns:
    print("%-9s %8.1f Mbit/s" % (label, int(bps) / 1e6))
for d in ("up", "down"):
    on = [int(b) for l, b in turns if l == d + "-on"]
    off = [int(b) for l, b in turns if l == d + "-off"]
    if not on or not off or not sum(off):
        sys.exit("no figures")
    for name, f in (("mean", statistics.mean), ("median", statistics.median)):
        w, o = f(on), f(off)
        print("%-4s %-6s with QoS %.1f Mbit/s, without %.1f Mbit/s, ratio %.3f (cost %.1f %%)"
              % (d, name, w / 1e6, o / 1e6, w / o, (1 - w / o) * 100))
'
