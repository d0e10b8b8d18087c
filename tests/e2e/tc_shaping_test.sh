#!/bin/bash
# The traffic-control layer against the real kernel in the lab topology:
# wan1 of the gateway shaped at 8000 kbit/s carries TCP at 8 Mbit/s +-15 %
# both ways (sending through the line's HTB, receiving through the ifb),
# service rules give a level-1 flow at least three times a level-4 flow in
# each direction, frames sent through AF_PACKET pass the tree, a second
# set-up replaces what an earlier (crashed) one left, and clearing leaves
# nothing of ours while other tc settings stay. About 45 s.
. "$(dirname "$0")/lib.sh"
e2e_init

TC="$ZR_BIN/zr_tc_probe"
PROBE="$ZR_BIN/zr_platform_probe"
nsx() { ip netns exec "$@"; }
SERVER=198.51.100.1
LEVELS=4000,2000,1000,1000   # level 1 has four times the share of level 4

# iperf3 from the gateway to the line 1 internet; prints Mbit/s received.
mbits() { # json file
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' "$1"
}
run_iperf() { # name seconds args...
  local name=$1 secs=$2
  shift 2
  timeout $((secs + 20)) ip netns exec zr-gw iperf3 -c "$SERVER" -t "$secs" -O 1 -J "$@" >"$E2E_DIR/$name.json" 2>"$E2E_DIR/$name.err"
}
within() { # value low high
  python3 -c 'import sys; v,l,h=map(float,sys.argv[1:]); sys.exit(0 if l <= v <= h else 1)' "$@"
}
at_least() { # value times other
  python3 -c 'import sys; v,k,o=map(float,sys.argv[1:]); sys.exit(0 if v >= k * o else 1)' "$@"
}
lacks() { # text regex
  ! grep -Eq -- "$2" <<<"$1"
}
class_packets() { # device class
  nsx zr-gw tc -s class show dev "$1" | awk -v c="$2" '$1 == "class" && $3 == c {getline; print $4; exit}'
}

e2e_start iperf1 zr-inet1 iperf3 -s -B "$SERVER" -p 5201
e2e_start iperf2 zr-inet1 iperf3 -s -B "$SERVER" -p 5202
e2e_wait_port zr-inet1 tcp 5201 && e2e_wait_port zr-inet1 tcp 5202 || e2e_fail "iperf3 servers listen"

# --- unshaped, for comparison ---------------------------------------------------
run_iperf free 2 -p 5201
free=$(mbits "$E2E_DIR/free.json")
e2e_expect "unshaped upload is far above the shaping ($free Mbit/s)" at_least "$free" 3 8

# --- shaping -------------------------------------------------------------------
e2e_expect_eq "$(nsx zr-gw "$TC" shape wan1 8000 "$LEVELS")" ok "wan1 shaped at 8000 kbit/s"
WAN1=$(nsx zr-gw cat /sys/class/net/wan1/ifindex)
IFB=zrifb$WAN1
qdiscs=$(nsx zr-gw tc qdisc show dev wan1)
e2e_expect_match "$qdiscs" "^qdisc htb 5a52: root .*default 0x5a520014" "root HTB, unclassified to level 4"
e2e_expect_match "$qdiscs" "^qdisc ingress ffff:" "ingress qdisc on the line"
e2e_expect_match "$(nsx zr-gw tc filter show dev wan1 ingress)" "mirred \(Egress Redirect to device $IFB\)" \
  "arriving traffic redirected to $IFB"
e2e_expect_match "$(nsx zr-gw tc class show dev "$IFB")" "class htb 5a52:11 parent 5a52:1 leaf 5a61: prio 0 rate 4Mbit ceil 8Mbit" \
  "the same tree on the ifb"

run_iperf up 5 -p 5201
up=$(mbits "$E2E_DIR/up.json")
e2e_expect "upload within 8 Mbit/s +-15 % ($up)" within "$up" 6.8 9.2
run_iperf down 5 -p 5201 -R
down=$(mbits "$E2E_DIR/down.json")
e2e_expect "download within 8 Mbit/s +-15 % ($down)" within "$down" 6.8 9.2

# --- service rules: a level-1 flow against a level-4 flow -------------------------
e2e_expect_eq "$(nsx zr-gw "$TC" rules wan1 \
  dir=send,level=1,proto=6,lport=40000-40003 \
  dir=recv,level=1,remote=198.51.100.0-198.51.100.9,rport=5201 \
  dir=send,level=2,proto=17,rport=9999)" ok "service rules set"

# Both flows at once (wait for these two only: the servers are children too).
run_iperf prio_up_1 6 -p 5201 --cport 40002 &
p1=$!
run_iperf prio_up_4 6 -p 5202 --cport 40010 &
p4=$!
wait $p1 $p4
hi=$(mbits "$E2E_DIR/prio_up_1.json") lo=$(mbits "$E2E_DIR/prio_up_4.json")
e2e_expect "sending: level 1 ($hi) gets at least 3x level 4 ($lo)" at_least "$hi" 3 "$lo"
e2e_expect "sending: both together stay within the line ($hi + $lo)" within "$(python3 -c "print($hi + $lo)")" 6.8 9.2

run_iperf prio_down_1 6 -p 5201 -R &
p1=$!
run_iperf prio_down_4 6 -p 5202 -R &
p4=$!
wait $p1 $p4
hi=$(mbits "$E2E_DIR/prio_down_1.json") lo=$(mbits "$E2E_DIR/prio_down_4.json")
e2e_expect "receiving: level 1 ($hi) gets at least 3x level 4 ($lo)" at_least "$hi" 3 "$lo"

# --- frames sent through AF_PACKET pass the line's tree ------------------------------
INET1_MAC=$(nsx zr-inet1 cat /sys/class/net/eth0/address)
before=$(class_packets wan1 5a52:12)
nsx zr-gw "$PROBE" send wan1 50 "$INET1_MAC" 198.51.100.2 "$SERVER" 9999 >/dev/null
after=$(class_packets wan1 5a52:12)
e2e_expect_eq "$((after - before))" 50 "50 AF_PACKET frames classified to level 2 on wan1"

# --- a later set-up replaces what an earlier one left --------------------------------
nsx zr-gw ip link add zrifb999 type ifb   # as if left by a line that is gone
nsx zr-gw ip link add zrifbx type ifb     # not a name of ours
nsx zr-gw ip link del "$IFB"              # the redirect now points nowhere
e2e_expect_eq "$(nsx zr-gw "$TC" shape wan1 8000 "$LEVELS")" ok "shaping again over a crashed run's leftovers"
e2e_expect_eq "$(nsx zr-gw tc filter show dev wan1 ingress | grep -c 'mirred (Egress Redirect to device '"$IFB"')')" 1 \
  "one redirect, to the new ifb"
e2e_expect "replies arrive again" nsx zr-gw ping -n -q -c 2 -W 2 "$SERVER"
links=$(nsx zr-gw ip -br link)
e2e_expect "the stale ifb of a gone line is removed" lacks "$links" "^zrifb999"
e2e_expect_match "$links" "^zrifbx " "a device not named like ours stays"
e2e_expect_eq "$(nsx zr-gw tc filter show dev wan1 | grep -c flowid)" 0 "shaping again drops the service rules"

# --- clearing -------------------------------------------------------------------------
# Someone else's settings: a root qdisc on lan0, an ingress filter on wan2.
nsx zr-gw tc qdisc add dev lan0 root handle 1: tbf rate 100mbit burst 64kb latency 50ms
nsx zr-gw tc qdisc add dev wan2 ingress
nsx zr-gw tc filter add dev wan2 parent ffff: protocol ip pref 7 u32 match u32 0 0 flowid 1:1
e2e_expect_eq "$(nsx zr-gw "$TC" shape wan2 4000 "$LEVELS")" ok "wan2 shaped next to a foreign ingress filter"
e2e_expect_eq "$(nsx zr-gw "$TC" clear-all)" ok "clear all"
for dev in wan1 wan2; do
  e2e_expect "no tree of ours on $dev" lacks "$(nsx zr-gw tc qdisc show dev $dev)" "5a52:|5a6[1-4]:"
done
e2e_expect "no ingress qdisc left on wan1" lacks "$(nsx zr-gw tc qdisc show dev wan1)" "ingress"
e2e_expect "no ifb of ours" lacks "$(nsx zr-gw ip -br link)" "^zrifb[0-9]"
wan2_filters=$(nsx zr-gw tc filter show dev wan2 ingress)
e2e_expect_match "$wan2_filters" "pref 7 u32" "the foreign ingress filter stays"
e2e_expect "our redirect left wan2" lacks "$wan2_filters" "pref 23122"
e2e_expect_match "$(nsx zr-gw tc qdisc show dev lan0)" "^qdisc tbf 1: root" "the foreign root qdisc on lan0 stays"
e2e_expect_eq "$(nsx zr-gw "$TC" clear-all)" ok "clear all again: nothing to do"

run_iperf again 2 -p 5201 -R
again=$(mbits "$E2E_DIR/again.json")
e2e_expect "unshaped again after clearing ($again Mbit/s)" at_least "$again" 3 8

e2e_finish
