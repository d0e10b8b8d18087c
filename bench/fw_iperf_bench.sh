#!/bin/bash
# What the firewall costs the traffic through the gateway, on the lab
# topology: iperf3 TCP from a LAN host to a server behind line 1 through
# ZRNat, in turns with no firewall and with the firewall holding a level of
# about 20 rules per table (the LAN's TCP packets pass at the 20th), in the
# same run. Prints each turn, the means and the ratio (with / without).
#
#   bench/fw_iperf_bench.sh [SECONDS per turn, 5] [CYCLES, 3]
#
# A cycle is four turns: without, with, with, without.
#
# Needs root. ZR_BIN names the build's bin/ folder.
set -u
SRC=${ZR_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
: "${ZR_BIN:=$SRC/build/release/bin}"
SECONDS_PER_TURN=${1:-5}
TURNS=${2:-3}
. "$SRC/tests/e2e/lib.sh"
. "$SRC/tests/e2e/nat_lib.sh"
. "$SRC/tests/e2e/fw_lib.sh"
e2e_init
fw_use_gateway_macs

# Twenty rules per table: nineteen that the test traffic does not match
# before the one that passes it; the default rule follows.
rules() {
  local side=$1 proto=$2 first=$3 pass=$4 i out=""
  for ((i = 0; i < 19; i++)); do
    case $proto in
      icmp) out+="{ \"side\": \"$side\", \"protocol\": \"icmp\", \"action\": \"reject\", \"icmpType\": $((13 + i % 5)) },";;
      *) out+="{ \"side\": \"$side\", \"protocol\": \"$proto\", \"action\": \"reject\", \"destinationPorts\": $((first + i)) },";;
    esac
  done
  printf '%s%s' "$out" "$pass"
}
FW_RULES="{ \"level\": 1, \"levels\": [ { \"level\": 1, \"rules\": [
  $(rules lan tcp 6660 '{ "side": "lan", "protocol": "tcp", "action": "pass" }'),
  $(rules lan udp 6660 '{ "side": "lan", "protocol": "udp", "action": "pass" }'),
  $(rules lan icmp 0 '{ "side": "lan", "protocol": "icmp", "action": "pass", "icmpType": 8 }'),
  $(rules wan tcp 7770 '{ "side": "wan", "protocol": "tcp", "action": "pass", "destinationPorts": 8080 }'),
  $(rules wan udp 7770 '{ "side": "wan", "protocol": "udp", "action": "pass", "destinationPorts": 8080 }'),
  $(rules wan icmp 0 '{ "side": "wan", "protocol": "icmp", "action": "pass", "icmpType": 8 }') ] } ] }"

e2e_start iperf zr-inet1 iperf3 -s -B "$SERVER1"
e2e_wait_port zr-inet1 tcp 5201 5 || { echo "no iperf3 server" >&2; exit 1; }
NAT_LINE_SELECTION=fill NAT_EXTRA_JSON=$(fw_extra_json) nat_start || { echo "ZRNat did not start" >&2; exit 1; }

turn() {  # label
  local bps
  bps=$(ip netns exec zr-lan1 iperf3 -c "$SERVER1" -t "$SECONDS_PER_TURN" -J 2>/dev/null |
    "$PY" -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' 2>/dev/null)
  echo "$1 ${bps:-0}"
}

# Turns in the order without, with, with, without (and again), so that the
# machine's drift during the run weighs on both sides alike.
results=()
firewall=0
for ((t = 0; t < TURNS; t++)); do
  for want in 0 1 1 0; do
    if [ "$want" = 1 ] && [ "$firewall" = 0 ]; then
      fw_start >/dev/null || { echo "Firewall did not start" >&2; exit 1; }
      firewall=1
    elif [ "$want" = 0 ] && [ "$firewall" = 1 ]; then
      fw_stop || { echo "Firewall did not stop" >&2; exit 1; }
      firewall=0
    fi
    results+=("$(turn "$([ "$want" = 1 ] && echo with || echo without)")")
  done
done
nat_stop
printf '%s\n' "${results[@]}" | awk '
  { printf "%-8s %8.1f Mbit/s\n", $1, $2 / 1e6; sum[$1] += $2; n[$1]++ }
  END {
    if (!n["with"] || !n["without"] || !sum["without"]) { print "no figures"; exit 1 }
    w = sum["with"] / n["with"]; o = sum["without"] / n["without"]
    printf "mean with the firewall %.1f Mbit/s, without %.1f Mbit/s, ratio %.3f (cost %.1f %%)\n", w / 1e6, o / 1e6, w / o, (1 - w / o) * 100
  }'
