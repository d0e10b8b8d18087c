#!/bin/bash
# A dial-up line end to end: line 1 is Ethernet (wan1), line 2 a dial-up
# entry that LineDialSvc dials with the stand-in pppd, whose link carries
# every IP packet between a tun in the gateway and a tun in an ISP namespace
# of this test (zr-isp). ZRNat finds the link by the entry's name, takes its
# address, MTU and DNS and translates over it (bare IP, no Ethernet header);
# the Firewall judges what arrives on it under the one dial-up handle.
#
#   - curl, ping and iperf3 from a LAN host leave over line 2 with its
#     address and a translated port;
#   - QoS is on and line 2 declared at 10000 kbit/s: the link, which comes
#     up after the firewall's load, is shaped once its address is reported
#     (the dial-up bandwidth, 8000 kbit/s with one dial-up line in use), and
#     an iperf3 upload and download over it stay within 8 Mbit/s +-15 %; the
#     link of every redial is shaped the same way;
#   - outside clients reach a mapped port on line 2's address, and a WAN
#     rule rejects port 23 there, naming the rule in its hit;
#   - the link drops: the break is logged, line 2's sessions flushed, new
#     sessions take line 1; the redial brings a new address, which the
#     engine follows;
#   - line 2 the only usable line, and the redial brings a new address: the
#     threads start again and the console reports running;
#   - bad input: a stand-in killed with SIGKILL (stale link file), a link
#     file naming an interface that does not exist, a link that comes up
#     without an address. The line is down, nothing crashes, and the next
#     dial replaces the stale state.
#
# "Firewall -e" at the end leaves no tree and no ifb of ours on the link.
#
# About two minutes. Needs root. ZR_BIN names the build's bin/ directory.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
. "$(dirname "$0")/fw_lib.sh"

: "${ZR_SRC:=$(cd "$E2E_LIB_DIR/../.." && pwd)}"
for tool in LineDialSvc Firewall; do
  [ -x "$NAT_BIN/$tool" ] || { echo "no $NAT_BIN/$tool" >&2; exit 1; }
done
ISP=zr-isp
ENTRY=office-dsl-provider-line2  # longer than any interface name may be
PEER=198.19.17.1                 # the ISP's end of the link
SERVER_ISP=198.18.3.1            # reached over the dial-up line only

e2e_init
W=$E2E_DIR
ip netns del "$ISP" 2>/dev/null

# The stand-in's daemons are no children of this script: every pid it ran as
# is ended, then the ISP namespace goes.
dial_nat_cleanup() {
  local pid
  if [ -f "$W/standin/pids" ]; then
    for sig in TERM KILL; do
      while read -r pid; do
        grep -qs standin/pppd "/proc/$pid/cmdline" && kill -"$sig" "$pid" 2>/dev/null
      done <"$W/standin/pids"
      sleep 0.3
    done
  fi
  ip netns del "$ISP" 2>/dev/null
  rm -rf "/etc/netns/$ISP"
  e2e_cleanup
}
trap dial_nat_cleanup EXIT

ip netns add "$ISP"
mkdir -p "/etc/netns/$ISP"
echo "nameserver $PEER" >"/etc/netns/$ISP/resolv.conf"
ip -n "$ISP" link set lo up
ip -n "$ISP" addr add "$SERVER_BOTH/32" dev lo
ip -n "$ISP" addr add "$SERVER_ISP/32" dev lo

export ZR_PPPD=$ZR_SRC/tests/dialer/standin/pppd ZR_PPP_PEERS=$W/peers ZR_PPP_RUN_DIR=$W/pppd-run
export ZR_STANDIN_DIR=$W/standin ZR_DIAL_KEY_FILE=$W/dial.key
mkdir -p "$W/peers" "$W/pppd-run" "$W/standin" "$W/resolv.d"
echo noauth >"$W/peers/$ENTRY"
scenario() { printf '%s\n' "local 198.19.17.2,198.19.17.3,198.19.17.4,198.19.17.5,198.19.17.6,198.19.17.7" \
  "remote $PEER" "mtu 1492" "peer_netns $ISP" "$@" >"$W/standin/$ENTRY.scenario"; }
scenario
# The line's DNS server, named after the entry as the dialer's ip-up hook
# would write it.
echo "nameserver $PEER" >"$W/resolv.d/$ENTRY.conf"

# Servers: the same address on internet 1 and at the ISP, so the answer says
# which line a request took; the LAN server that line 2's ports map to.
nat_http web1 zr-inet1 "$SERVER_BOTH" 80 || e2e_fail "web server on internet 1"
nat_http webisp "$ISP" "$SERVER_BOTH" 80 || e2e_fail "web server at the ISP"
nat_http lanweb zr-lan1 "$LAN1" 80 || e2e_fail "LAN web server"
nat_http lantel zr-lan1 "$LAN1" 23 || e2e_fail "LAN server on 23"

fw_use_gateway_macs
FW_RULES='{ "level": 1, "levels": [ { "level": 1, "baseRuleId": 100, "rules": [
    { "id": 1, "name": "LAN tcp", "side": "lan", "protocol": "tcp", "action": "pass" },
    { "id": 2, "name": "LAN udp", "side": "lan", "protocol": "udp", "action": "pass" },
    { "id": 3, "name": "LAN ping", "side": "lan", "protocol": "icmp", "action": "pass", "icmpType": 8 },
    { "id": 23, "name": "no telnet in", "description": "nobody outside", "side": "wan", "protocol": "tcp",
      "action": "reject", "destinationPorts": 23 },
    { "id": 80, "name": "web in", "side": "wan", "protocol": "tcp", "action": "pass", "destinationPorts": 8080 } ] } ] }'
# QoS on from the start: both lines at 10000 kbit/s, so 8000 kbit/s each way.
FW_QOS='{ "enabled": true, "levelScales": [1, 2, 4, 8] }'
# Idle lines of equal bandwidth: new sessions take line 2.
NAT_LINE_SELECTION=download \
NAT_WAN2_JSON='{ "interface": "'$ENTRY'", "dialUp": true, "downloadKbps": 10000, "vpnKbps": 10000, "mtu": 0 }' \
NAT_PORT_MAPPINGS='[ { "name": "web", "protocol": "tcp", "line": "'$ENTRY'", "external": "8080", "server": "'$LAN1'", "internal": "80" },
                     { "name": "telnet", "protocol": "tcp", "line": "'$ENTRY'", "external": "23", "server": "'$LAN1'", "internal": "23" } ]' \
NAT_EXTRA_JSON="$(fw_extra_json), \"dialer\": { \"autoDial\": true, \"entries\": [ { \"name\": \"$ENTRY\" } ] }" \
  nat_start || { e2e_fail "ZRNat starts on line 1"; e2e_finish; }
fw_start || { e2e_fail "Firewall start"; e2e_finish; }
e2e_start dialer zr-gw "$NAT_BIN/LineDialSvc" -d
started=$SECONDS

# The address of the link that is up now: the stand-in's record of its last
# dial, and the pid of its daemon.
address() { tail -n 1 "$W/standin/$ENTRY.up" 2>/dev/null | cut -d' ' -f2; }
daemon() { head -n 1 "$W/pppd-run/ppp-$ENTRY.pid" 2>/dev/null; }
ups() { cat "$W/standin/$ENTRY.up" 2>/dev/null | wc -l; }
ups_are() { [ "$(ups)" -ge "$1" ]; }
count() { grep -c "$1" "$NAT_LOG"; }
count_is() { [ "$(count "$1")" -ge "$2" ]; }
seen() { ip netns exec zr-lan1 curl -s --max-time 2 "http://$SERVER_BOTH/"; }
leaves_as() { seen | grep -Eq "^$1 5[0-9]{4} 80\$"; }
# A transfer over line 2 leaves it busy in the last second's rates, so new
# sessions take the idle line 1 for a moment (the shaped link carries a
# megabyte for over a second): wait until they take line 2 again. The probe
# itself is traffic on line 2, so it is left 2 s to age out of the rates
# before the next session chooses its line.
line2_idle() {
  e2e_wait 5 leaves_as "$1" || e2e_fail "new sessions take line 2 ($1) again"
  sleep 2
}
# One ping at a time: each is a new ICMP session that chooses its line anew.
ping_isp() { ip netns exec zr-lan2 ping -c 1 -W 1 -q "$SERVER_ISP" >/dev/null; }
tcp_sessions2() { nat_line_usage 2 | sed -n 's/.*TCP占用:\([0-9]*\)\/.*/\1/p'; }
sessions2_are() { [ "$(tcp_sessions2)" = "$1" ]; }
line2_down() { nat_letter m | grep -q "外网卡2当前无效"; }
# The interface of the link that is up now, and what of our shaping it holds.
link_if() { sed -n 2p "$W/pppd-run/ppp-$ENTRY.pid" 2>/dev/null; }
link_index() { ip netns exec zr-gw cat "/sys/class/net/$1/ifindex" 2>/dev/null; }
at_8mbit() { ip netns exec zr-gw tc class show dev "$1" 2>/dev/null | grep -q "class htb 5a52:1 root rate 8Mbit ceil 8Mbit"; }
# Both directions: the link's own tree and that of its ifb.
link_shaped() { local i; i=$(link_index "$1") && at_8mbit "$1" && at_8mbit "zrifb$i"; }
ours_on() { ip netns exec zr-gw tc qdisc show dev "$1" 2>/dev/null | grep -E "5a52:|5a6[1-4]:|ingress"; }
our_ifbs() { ip netns exec zr-gw ip -br link | grep -E '^zrifb[0-9]' || true; }
mbits() { # iperf3 client's JSON: Mbit/s received
  "$PY" -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' "$1" 2>/dev/null || echo 0
}
within() { "$PY" -c 'import sys; v,l,h=map(float,sys.argv[1:]); sys.exit(0 if l <= v <= h else 1)' "$@"; }

# ---- 1. dialled, found, used -------------------------------------------------
e2e_expect "LineDialSvc dials the entry and the link comes up" e2e_wait 15 ups_are 1
A1=$(address)
e2e_expect "ZRNat reports line 2 connected" e2e_wait 10 grep -q "the NO.2 Wan line has connected" "$NAT_LOG"
e2e_expect "and sets its address $A1" grep -q "Set No.1 Wan line with IP Address = $A1\*" "$NAT_LOG"
e2e_expect_match "$(nat_letter m)" "外网卡2:MTU: 1492,First DNS: $PEER" "letter m: line 2 with the link's MTU and its DNS server"
e2e_expect "curl from a LAN host leaves line 2 as $A1 from a translated port" e2e_wait 10 leaves_as "$A1"
size=1000000
e2e_expect_eq "$(ip netns exec zr-lan1 curl -s --max-time 20 "http://$SERVER_BOTH/size/$size" | wc -c)" "$size" \
  "a 1 MB answer crosses the 1492-byte link whole"
line2_idle "$A1"
e2e_expect "ping reaches a server that only line 2 reaches" e2e_wait 10 ping_isp
L1=$(link_if)
e2e_expect "the link $L1, up after the firewall's QoS load, is shaped at 8000 kbit/s both ways" \
  e2e_wait 5 link_shaped "$L1"
line2_idle "$A1"
e2e_start iperf "$ISP" iperf3 -s -1 -J -B "$SERVER_ISP"
e2e_wait_port "$ISP" tcp 5201 5 || e2e_fail "iperf3 server"
timeout 30 ip netns exec zr-lan1 iperf3 -c "$SERVER_ISP" -t 4 -O 1 -J >"$W/iperf-client.json" 2>&1
e2e_wait_exit iperf 10
up=$(mbits "$W/iperf-client.json")
e2e_expect "upload over line 2 within 8 Mbit/s +-15 % ($up)" within "$up" 6.8 9.2
line2_idle "$A1"
e2e_start iperf_down "$ISP" iperf3 -s -1 -B "$SERVER_ISP"
e2e_wait_port "$ISP" tcp 5201 5 || e2e_fail "iperf3 server for the download"
timeout 30 ip netns exec zr-lan1 iperf3 -c "$SERVER_ISP" -t 4 -O 1 -R -J >"$W/iperf-down.json" 2>&1
e2e_wait_exit iperf_down 10
down=$(mbits "$W/iperf-down.json")
e2e_expect "download over line 2 within 8 Mbit/s +-15 % ($down)" within "$down" 6.8 9.2
iperf_seen() {
  "$PY" - "$W/iperf.log" "$A1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
c = r["start"]["connected"][0]
received = r["end"]["sum_received"]["bytes"]
print(c["remote_host"], c["remote_port"], received)
sys.exit(0 if c["remote_host"] == sys.argv[2] and 50000 <= c["remote_port"] <= 59999 and received > 0 else 1)
PY
}
e2e_expect "iperf3: the server saw $A1 and a translated port, and got data" iperf_seen

# ---- 2. the firewall on the dial-up handle ----------------------------------
isp_get() { ip netns exec "$ISP" curl -s --max-time "${2:-3}" "http://$1/"; }
e2e_expect "a client beyond line 2 reaches the mapped port 8080 on $A1" bash -c \
  "ip netns exec $ISP curl -s --max-time 5 http://$A1:8080/ | grep -q '^$PEER '"
if isp_get "$A1:23" >/dev/null; then e2e_fail "port 23 on line 2 answered"; else e2e_pass "port 23 on line 2 is rejected"; fi
e2e_expect "the hit names the rule" e2e_wait 5 grep -q \
  "TCP rule no telnet in become effective,rule description nobody outside ,this IP packet will be: Rejected" "$NAT_LOG"

# ---- 3. the link drops; the redial brings a new address ---------------------
before=$(tcp_sessions2)
[ "${before:-0}" -ge 1 ] && e2e_pass "line 2 holds $before TCP sessions before the drop" ||
  e2e_fail "line 2 holds no session before the drop"
scenario "delay 8"  # the redial takes a while: the line is down meanwhile
kill -USR1 "$(daemon)"  # the peer hangs up
e2e_expect "ZRNat logs line 2's break" e2e_wait 5 grep -q "the NO.2 Wan line has break" "$NAT_LOG"
e2e_expect "new sessions take line 1 while line 2 is down" e2e_wait 5 leaves_as "$LINE1"
e2e_expect "letter m shows line 2 down" line2_down
e2e_expect "the redial comes up" e2e_wait 20 ups_are 2
A2=$(address)
e2e_expect "a new address: $A2 after $A1" test "$A2" != "$A1"
L2=$(link_if)
e2e_expect "the redial's link $L2 is shaped when its address is reported" e2e_wait 5 link_shaped "$L2"
e2e_expect_eq "$(our_ifbs | wc -l)" 2 "two ifb devices of ours: line 1's and the new link's (the old link's went)"
e2e_expect "ZRNat binds line 2 again" e2e_wait 10 count_is "the NO.2 Wan line has connected" 2
e2e_expect "the sessions of the old address are gone" e2e_wait 5 sessions2_are 0
e2e_expect "requests leave line 2 as $A2 within 10 s" e2e_wait 10 leaves_as "$A2"
e2e_expect "the mapped port follows the new address" bash -c \
  "ip netns exec $ISP curl -s --max-time 5 http://$A2:8080/ | grep -q '^$PEER '"
if isp_get "$A2:23" >/dev/null; then e2e_fail "port 23 on the new address answered"; else e2e_pass "port 23 on the new address is rejected"; fi

# ---- 4. the only usable line redials with a new address ---------------------
scenario
ip netns exec zr-gw ip link set wan1 down
e2e_wait 10 count_is "the NO.1 Wan line has break" 1 || e2e_fail "line 1's break logged"
nat_watch_console console1
e2e_wait 10 grep -q running "$W/console1.log" || e2e_fail "the console watcher sees the running frame"
stops=$(count "NAT Thread stop")
kill -USR1 "$(daemon)"
e2e_expect "the dialer redials at once" e2e_wait 10 ups_are 3
A3=$(address)
e2e_expect "requests leave the only line as $A3 within 10 s" e2e_wait 10 leaves_as "$A3"
e2e_expect "the console shows running" e2e_wait 6 bash -c "tail -n 1 '$W/console1.log' | grep -qx running"
e2e_stop console1
e2e_log "the redial stopped the packet threads $(( $(count "NAT Thread stop") - stops )) time(s); they run again"
e2e_expect "the engine still runs" nat_running
ip netns exec zr-gw ip link set wan1 up
e2e_wait 15 count_is "the NO.1 Wan line has connected" 2 || e2e_fail "line 1 bound again"

# ---- 5. bad input -------------------------------------------------------------
e2e_stop dialer  # it leaves the working link up; nothing dials meanwhile
breaks=$(count "the NO.2 Wan line has break")
connects=$(count "the NO.2 Wan line has connected")
stale=$(daemon)
kill -KILL "$stale"
e2e_expect "the stand-in killed with SIGKILL leaves its link file" test -s "$W/pppd-run/ppp-$ENTRY.pid"
e2e_expect "ZRNat takes line 2 for broken" e2e_wait 5 count_is "the NO.2 Wan line has break" $((breaks + 1))
e2e_expect "letter m shows line 2 down" line2_down

# A live pppd whose link file names an interface that does not exist; a full
# line check (two ticks) passes over it.
scenario "outcome hang"
e2e_start hung zr-gw "$ZR_PPPD" call "$ENTRY" linkname "$ENTRY" nodetach
e2e_wait 5 bash -c "[ \"\$(head -n 1 '$W/pppd-run/ppp-$ENTRY.pid')\" != '$stale' ]" || e2e_fail "the hung stand-in's link file"
printf '%s\nppp42\n' "$(daemon)" >"$W/pppd-run/ppp-$ENTRY.pid"
sleep 11
e2e_expect "a link file naming a missing interface: line 2 stays down" line2_down
e2e_stop hung
# A link that comes up without an address: its interface appears at once.
scenario "address none"
e2e_start bare zr-gw "$ZR_PPPD" call "$ENTRY" linkname "$ENTRY" nodetach
e2e_wait 5 bash -c "sed -n 2p '$W/pppd-run/ppp-$ENTRY.pid' | grep -q ppp" || e2e_fail "the bare link's file"
bare_if=$(sed -n 2p "$W/pppd-run/ppp-$ENTRY.pid")
e2e_expect "the bare link $bare_if is up without an address" bash -c \
  "ip -n zr-gw link show $bare_if | grep -q ',UP' && ! ip -n zr-gw -4 addr show dev $bare_if | grep -q inet"
sleep 3
e2e_expect "a link without an address: line 2 stays down" line2_down
e2e_expect_eq "$(count "the NO.2 Wan line has connected")" "$connects" "line 2 was never bound meanwhile"
# Killed as well: a stale file naming an interface that the next link may get.
kill -KILL "$(daemon)"
e2e_wait_exit bare 5
e2e_expect "ZRNat runs through it all" nat_running
e2e_expect "the console reports running (line 1 carries)" nat_console wait-running 10

scenario
e2e_start dialer zr-gw "$NAT_BIN/LineDialSvc" -d
e2e_expect "the next dial replaces the stale link file" e2e_wait 15 ups_are 4
A4=$(address)
e2e_expect "ZRNat binds line 2 on the new link" e2e_wait 10 count_is "the NO.2 Wan line has connected" $((connects + 1))
e2e_expect "requests leave line 2 as $A4" e2e_wait 10 leaves_as "$A4"
e2e_log "dial-up part took $((SECONDS - started)) s"

e2e_stop dialer
L4=$(link_if)
e2e_expect "the last link $L4 is shaped" link_shaped "$L4"
e2e_expect "Firewall -e stops it" fw_stop
for dev in wan1 "$L4"; do e2e_expect_eq "$(ours_on "$dev")" "" "no tree of ours on $dev after -e"; done
e2e_expect_eq "$(our_ifbs)" "" "no ifb of ours after -e"
e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
