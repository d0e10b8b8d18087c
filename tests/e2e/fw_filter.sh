#!/bin/bash
# The firewall beside ZRNat with real clients: the level in force decides
# which packets enter on the LAN and on the lines, a scheduled rule comes
# into force on the console's reload, hits reach the log collector (and a
# burst of them stays bounded), a damaged rule file leaves the rules in
# force, a killed firewall leaves its rules until the next start replaces
# them, and "Firewall -e" takes every rule out.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
. "$(dirname "$0")/fw_lib.sh"
e2e_init
fw_use_gateway_macs

# Servers: telnet's port and 9090 on line 1's internet, and the LAN web
# server that line 1's ports 8080-8082 map to.
nat_http tel zr-inet1 "$SERVER1" 23 || e2e_fail "server on 23"
nat_http web zr-inet1 "$SERVER1" 8080 || e2e_fail "server on 8080"
nat_http alt zr-inet1 "$SERVER1" 9090 || e2e_fail "server on 9090"
nat_http lan80 zr-lan1 "$LAN1" 80 || e2e_fail "LAN server on 80"
nat_http lan82 zr-lan1 "$LAN1" 82 || e2e_fail "LAN server on 82"

rules() {  # $1: the "no telnet" rule's own text
  cat <<JSON
{ "level": 2, "levels": [ { "level": 2, "baseRuleId": 100, "rules": [
    { "id": 5, "name": "no 9090 later", "description": "closed in the evening", "side": "lan", "protocol": "tcp",
      "action": "reject", "destinationPorts": 9090, "schedule": "later" },
    $1
    { "id": 2, "name": "LAN out", "description": "everything else", "side": "lan", "protocol": "tcp", "action": "pass" },
    { "id": 3, "name": "LAN udp", "side": "lan", "protocol": "udp", "action": "pass" },
    { "id": 4, "name": "LAN ping", "side": "lan", "protocol": "icmp", "action": "pass", "icmpType": 8 },
    { "id": 10, "name": "web server", "description": "the mapped LAN server", "side": "wan", "protocol": "tcp",
      "action": "pass", "destinationPorts": 8080 } ] } ] }
JSON
}
TELNET_RULE='{ "id": 1, "name": "no telnet", "description": "host 1 may not", "side": "lan", "protocol": "tcp",
      "action": "reject", "source": "192.0.2.10", "destinationPorts": 23 },'
FW_RULES=$(rules "$TELNET_RULE")
FW_SCHEDULES='[ { "name": "later", "week": {} } ]'
NAT_LINE_SELECTION=fill \
NAT_PORT_MAPPINGS='[ { "name": "web", "protocol": "tcp", "line": "wan1", "external": "8080-8082",
                       "server": "192.0.2.10", "internal": "80-82" } ]' \
NAT_EXTRA_JSON=$(fw_extra_json) nat_start || { e2e_fail "ZRNat start"; e2e_finish; }
fw_start || { e2e_fail "Firewall start"; e2e_finish; }
started=$(date +%s)

reaches() {  # namespace url
  ip netns exec "$1" curl -s --max-time "${3:-3}" "$2" >/dev/null
}
tcp_sessions() { nat_letter o | sed -n 's/^TCP Session 占用:\([0-9]*\).*/\1/p'; }

# 1. Host 1's telnet never leaves the gateway; host 2's does.
e2e_start syn23 zr-inet1 tcpdump -nn -l -i eth0 "tcp dst port 23"
sleep 1
before=$(tcp_sessions)
if reaches zr-lan1 "http://$SERVER1:23/"; then e2e_fail "host 1 reached port 23"; else e2e_pass "host 1 cannot reach port 23"; fi
after=$(tcp_sessions)
e2e_stop syn23
e2e_expect_eq "$(e2e_output syn23 | grep -c ' > ')" 0 "the server saw no packet of host 1 on port 23"
e2e_expect_eq "$after" "$before" "the NAT opened no session for it"
e2e_expect "host 2 reaches port 23" reaches zr-lan2 "http://$SERVER1:23/" 10
e2e_expect "host 1's web traffic passes" reaches zr-lan1 "http://$SERVER1:8080/" 10
e2e_expect "host 2's web traffic passes" reaches zr-lan2 "http://$SERVER1:8080/" 10

# 2. Line 1: the rule passes 8080 to the mapped server; the default rule rejects 8082.
e2e_expect "an outside client reaches the mapped server on 8080" reaches zr-inet1 "http://$LINE1:8080/" 30
if reaches zr-inet1 "http://$LINE1:8082/"; then e2e_fail "8082 answered"; else e2e_pass "8082 is rejected"; fi

# 3. Hits at the log collector, worded from the rules.
e2e_wait 5 grep -q "TCP rule no telnet become effective,rule description host 1 may not ,this IP packet will be: Rejected" "$NAT_LOG" &&
  e2e_pass "the telnet rejection is logged" || e2e_fail "no telnet rejection line in the log"
e2e_wait 5 grep -q "TCP rule web server become effective,rule description the mapped LAN server ,this IP packet will be: Passed" "$NAT_LOG" &&
  e2e_pass "the passed mapping is logged" || e2e_fail "no web server pass line in the log"

# 4. The scheduled rule is not in force; after the schedule changes and the console's reload, it is.
e2e_expect "port 9090 passes while its rule's schedule is off" reaches zr-lan2 "http://$SERVER1:9090/" 10
FW_SCHEDULES='[ { "name": "later", "week": { "mon": ["00:00-24:00"], "tue": ["00:00-24:00"], "wed": ["00:00-24:00"],
  "thu": ["00:00-24:00"], "fri": ["00:00-24:00"], "sat": ["00:00-24:00"], "sun": ["00:00-24:00"] } } ]'
fw_apply || e2e_fail "apply the new schedule"
e2e_expect "zrctl fw reload-rules" fw_zrctl reload-rules
sleep 1
if reaches zr-lan2 "http://$SERVER1:9090/"; then e2e_fail "9090 still passes"; else e2e_pass "port 9090 is rejected after the reload"; fi

# 5. A burst of 1000 rejected SYNs gives a bounded number of lines; everything stays responsive.
lines_before=$(grep -c "rule no telnet" "$NAT_LOG")
burst_start=$(date +%s)
ip netns exec zr-lan1 "$PY" -c '
from scapy.all import IP, TCP, send, RandShort, conf
conf.verb = 0
send(IP(dst="'"$SERVER1"'")/TCP(sport=RandShort(), dport=23, flags="S"), count=1000, inter=0)
'
sleep 1
burst_seconds=$(( $(date +%s) - burst_start + 1 ))
lines=$(( $(grep -c "rule no telnet" "$NAT_LOG") - lines_before ))
limit=$(( 20 + 10 * burst_seconds ))
if [ "$lines" -ge 1 ] && [ "$lines" -le "$limit" ]; then
  e2e_pass "1000 rejected SYNs gave $lines lines in ${burst_seconds}s (at most $limit)"
else
  e2e_fail "1000 rejected SYNs gave $lines lines in ${burst_seconds}s (wanted 1..$limit)"
fi
e2e_expect "the firewall answers after the burst" fw_zrctl status
e2e_expect "the NAT answers after the burst" nat_console wait-running 5

# 6. The status reply; a damaged rule file leaves the rules in force.
e2e_expect_match "$(fw_zrctl status)" "answering \(state 1\)" "zrctl fw status gets the 30-byte reply"
rulefile=$E2E_DIR/console/FWFilterFile2.rul
printf 'X' | dd of="$rulefile" bs=1 seek=200 conv=notrunc status=none
e2e_expect "zrctl fw reload-rules with a damaged file" fw_zrctl reload-rules
sleep 1
e2e_expect_match "$(fw_error_log | tr '\r\n' '  ')" "current error code:0xf0,.*current error code:0x3," "ZRFWLOG.LOG has 0xf0 then 0x3"
e2e_expect_match "$(grep 'current error code' "$NAT_LOG" | tr '\n' ' ')" "0xf0,.*0x3," "the log channel has them too"
if reaches zr-lan1 "http://$SERVER1:23/"; then e2e_fail "the damaged file opened port 23"; else e2e_pass "the previous rules stay in force"; fi

# 7. Killed: its rules stay and the NAT goes on; the next start replaces them.
e2e_stop firewall KILL 1
e2e_expect "the table stays after SIGKILL" fw_table_present
e2e_expect "ZRNat keeps running" nat_running
if reaches zr-lan1 "http://$SERVER1:23/"; then e2e_fail "port 23 opened when the firewall died"; else e2e_pass "the last rules stay in force"; fi
FW_RULES=$(rules "")  # the next level file lets host 1's telnet through
fw_apply || e2e_fail "apply without the telnet rule"
fw_start || e2e_fail "Firewall restart"
e2e_expect "the restarted firewall's rules replace the old ones" reaches zr-lan1 "http://$SERVER1:23/" 10

# 8. Firewall -e removes every rule of ours; traffic is unfiltered again.
e2e_expect "Firewall -e stops it" fw_stop
if fw_table_present; then e2e_fail "the table is still there"; else e2e_pass "no table of ours after -e"; fi
e2e_expect_eq "$(ip netns exec zr-gw nft list ruleset 2>/dev/null | grep -c zr_fw)" 0 "nft list ruleset names nothing of ours"
e2e_expect "8082 reaches the mapped server without the firewall" reaches zr-inet1 "http://$LINE1:8082/" 10
e2e_expect "ZRNat stops on -e" nat_stop
e2e_log "firewall part took $(( $(date +%s) - started )) s"
e2e_finish
