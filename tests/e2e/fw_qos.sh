#!/bin/bash
# The firewall's QoS through the real programs: ZRNat translates, the
# Firewall shapes both lines declared at 10000 kbit/s (so 8000 kbit/s each
# way), the configuration comes from zrctl apply. A LAN host's TCP upload
# and download through line 1 reach 8 Mbit/s +-15 %; a flow that a level-1
# rule claims gets at least three times one left to level 4, each way; QoS
# turned off on the console's command is unshaped again; a restart after
# SIGKILL replaces the old trees and removes one from an interface that is
# no line; "Firewall -e" leaves no tree and no ifb of ours. About a minute.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
. "$(dirname "$0")/fw_lib.sh"
e2e_init
fw_use_gateway_macs
started=$(date +%s)

nsx() { ip netns exec "$@"; }
mbits() { # json file: Mbit/s received
  "$PY" -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' "$1" 2>/dev/null || echo 0
}
# iperf3 from LAN host 1 to the server behind line 1 only: iperf NAME SECONDS ARGS...
iperf() {
  local name=$1 secs=$2
  shift 2
  timeout $((secs + 20)) ip netns exec zr-lan1 iperf3 -c "$SERVER1" -t "$secs" -O 1 -J "$@" \
    >"$E2E_DIR/$name.json" 2>"$E2E_DIR/$name.err"
  mbits "$E2E_DIR/$name.json"
}
within() { "$PY" -c 'import sys; v,l,h=map(float,sys.argv[1:]); sys.exit(0 if l <= v <= h else 1)' "$@"; }
at_least() { "$PY" -c 'import sys; v,k,o=map(float,sys.argv[1:]); sys.exit(0 if v > 0 and v >= k * o else 1)' "$@"; }
lacks() { ! grep -Eq -- "$2" <<<"$1"; }
ours_on() { # device: our qdiscs and ingress redirect, one per line
  nsx zr-gw tc qdisc show dev "$1" | grep -E "5a52:|5a6[1-4]:|ingress"
}
our_ifbs() { nsx zr-gw ip -br link | grep -E '^zrifb[0-9]' || true; }
nothing_of_ours() { [ -z "$(ours_on wan1)$(ours_on wan2)$(our_ifbs)" ]; }
shaped() { [ -n "$(ours_on "$1")" ]; }
unshaped() { ! shaped "$1"; }

# Level 1 has eight times level 4's share (scales 1, 2, 4, 8); port 5201
# of the server is level 1 both ways, 5202 is left to level 4.
QOS_ON='{ "enabled": true, "levelScales": [1, 2, 4, 8],
  "sendRules": [ { "name": "iperf first", "level": 1, "protocol": "tcp", "remotePorts": 5201 } ],
  "receiveRules": [ { "name": "iperf first", "level": 1, "protocol": "tcp", "remotePorts": 5201 } ] }'
QOS_OFF='{ "enabled": false, "levelScales": [1, 2, 4, 8] }'

# The LAN's traffic passes the filter; what the lines send in is replies.
FW_RULES='{ "level": 1, "levels": [ { "level": 1, "rules": [
  { "id": 1, "side": "lan", "protocol": "tcp", "action": "pass" },
  { "id": 2, "side": "lan", "protocol": "udp", "action": "pass" },
  { "id": 3, "side": "lan", "protocol": "icmp", "action": "pass", "icmpType": 8 } ] } ] }'

e2e_start iperf1 zr-inet1 iperf3 -s -B "$SERVER1" -p 5201
e2e_start iperf2 zr-inet1 iperf3 -s -B "$SERVER1" -p 5202
e2e_wait_port zr-inet1 tcp 5201 && e2e_wait_port zr-inet1 tcp 5202 || e2e_fail "iperf3 servers listen"
FW_QOS=$QOS_ON
NAT_LINE_SELECTION=fill NAT_EXTRA_JSON=$(fw_extra_json) nat_start || { e2e_fail "ZRNat start"; e2e_finish; }
fw_start || { e2e_fail "Firewall start"; e2e_finish; }

# 1. Both lines carry the tree (setting line 2 left line 1's in place).
WAN1=$(nsx zr-gw cat /sys/class/net/wan1/ifindex)
WAN2=$(nsx zr-gw cat /sys/class/net/wan2/ifindex)
for dev in wan1 wan2 "zrifb$WAN1" "zrifb$WAN2"; do
  e2e_expect_match "$(nsx zr-gw tc class show dev "$dev")" "class htb 5a52:1 root rate 8Mbit ceil 8Mbit" \
    "$dev shaped at 8000 kbit/s"
done
e2e_expect_match "$(nsx zr-gw tc filter show dev wan1)" "flowid 5a52:11" "line 1's sending rule steers to level 1"
e2e_expect_eq "$(fw_error_log | grep -c 'current error code:0x5,')" 0 "no QoS failure in ZRFWLOG.LOG"

# 2. One flow each way: 8 Mbit/s +-15 %.
up=$(iperf up 5 -p 5202)
e2e_expect "upload through line 1 within 8 Mbit/s +-15 % ($up)" within "$up" 6.8 9.2
down=$(iperf down 5 -p 5202 -R)
e2e_expect "download through line 1 within 8 Mbit/s +-15 % ($down)" within "$down" 6.8 9.2

# 3. A level-1 flow against a level-4 flow, at once, each way.
for dir in up down; do
  flag=""
  [ "$dir" = down ] && flag=-R
  iperf "${dir}_1" 6 -p 5201 $flag >/dev/null &
  p1=$!
  iperf "${dir}_4" 6 -p 5202 $flag >/dev/null &
  p4=$!
  wait $p1 $p4
  hi=$(mbits "$E2E_DIR/${dir}_1.json") lo=$(mbits "$E2E_DIR/${dir}_4.json")
  e2e_expect "$dir: level 1 ($hi) gets at least 3x level 4 ($lo)" at_least "$hi" 3 "$lo"
  e2e_expect "$dir: both together stay within the line ($hi + $lo)" \
    within "$("$PY" -c "print($hi + $lo)")" 6.8 9.2
done

# 4. QoS off on the console's command 16: no tree, unshaped both ways.
FW_QOS=$QOS_OFF
fw_apply || e2e_fail "apply with QoS off"
e2e_expect "zrctl fw reload-qos" fw_zrctl reload-qos
e2e_wait 5 nothing_of_ours
for dev in wan1 wan2; do e2e_expect_eq "$(ours_on $dev)" "" "no tree of ours on $dev with QoS off"; done
e2e_expect_eq "$(our_ifbs)" "" "no ifb of ours with QoS off"
free_up=$(iperf free_up 3 -p 5202)
e2e_expect "unshaped upload ($free_up Mbit/s)" at_least "$free_up" 3 8
free_down=$(iperf free_down 3 -p 5202 -R)
e2e_expect "unshaped download ($free_down Mbit/s)" at_least "$free_down" 3 8

# 5. QoS on again, then killed: the trees stay; the next start replaces
#    them and removes what stands on an interface that is no line.
FW_QOS=$QOS_ON
fw_apply || e2e_fail "apply with QoS on"
e2e_expect "zrctl fw reload-qos (on again)" fw_zrctl reload-qos
e2e_wait 5 shaped wan2
e2e_expect_match "$(nsx zr-gw tc class show dev wan2)" "5a52:1 root rate 8Mbit" "wan2 shaped again"
e2e_stop firewall KILL 1
e2e_expect_match "$(ours_on wan1)" "htb 5a52:" "the tree stays after SIGKILL"
e2e_expect_eq "$(nsx zr-gw "$ZR_BIN/zr_tc_probe" shape lan0 3000 1000,1000,500,500)" ok \
  "a left-over tree on lan0, as if lan0 had been a line"
e2e_expect "lan0 holds it" shaped lan0
fw_start || e2e_fail "Firewall restart"
e2e_wait 5 unshaped lan0
e2e_expect_eq "$(ours_on lan0)" "" "the restart removed the tree on lan0"
e2e_expect_eq "$(nsx zr-gw tc filter show dev wan1 ingress | grep -c "Egress Redirect to device zrifb$WAN1")" 1 \
  "one redirect on wan1 after the restart"
e2e_expect_eq "$(our_ifbs | wc -l)" 2 "two ifb devices of ours, one per line"
again=$(iperf again 3 -p 5202 -R)
e2e_expect "shaped download after the restart ($again)" within "$again" 6.8 9.2

# 6. Firewall -e: nothing of ours on any interface.
e2e_expect "Firewall -e stops it" fw_stop
for dev in wan1 wan2 lan0; do e2e_expect_eq "$(ours_on $dev)" "" "no tree of ours on $dev after -e"; done
e2e_expect_eq "$(our_ifbs)" "" "no ifb of ours after -e"
e2e_expect "ZRNat stops on -e" nat_stop
e2e_log "took $(( $(date +%s) - started )) s"
e2e_finish
