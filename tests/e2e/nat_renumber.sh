#!/bin/bash
# A line whose address changes, as an ISP's DHCP or a PPPoE reconnect does it:
# the engine follows the new address within two ticks, both when the other
# line is up and when the renumbered line is the only one, and when the old
# address goes a few seconds before the new one comes. The console reports
# running throughout, and an address that stays the same restarts nothing.
#
# Needs root. ZR_BIN names the build's bin/ directory (ctest sets it).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"

e2e_init
nat_http web1 zr-inet1 "$SERVER_BOTH" 80 || e2e_fail "web server on internet 1"
nat_http web2 zr-inet2 "$SERVER_BOTH" 80 || e2e_fail "web server on internet 2"
nat_http lanweb zr-lan1 "$LAN1" 80 || e2e_fail "web server on the LAN"
e2e_start dns2 zr-inet2 dnsmasq -k -u root --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=203.0.113.53 --listen-address=203.0.113.54 --address=/relay.test/198.18.0.10 \
  --log-queries --log-facility="$E2E_DIR/dns2.log"

# Idle lines with equal bandwidths: new sessions go to line 2. Line 2's
# port 8080 is the LAN web server's 80.
NAT_LINE_SELECTION=download \
NAT_PORT_MAPPINGS='[ { "name": "web", "protocol": "tcp", "line": "wan2", "external": "8080",
                       "server": "192.0.2.10", "internal": "80" } ]' \
  nat_start || { e2e_fail "ZRNat starts its packet threads"; e2e_finish; }

# Who the server saw: "ADDRESS PORT 80", or nothing.
seen() { ip netns exec zr-lan1 curl -s --max-time 2 "http://$SERVER_BOTH/"; }
leaves_as() { seen | grep -Eq "^$1 5[0-9]{4} 80\$"; }
# Moves wan2 from one address to another, the default route through it again.
renumber() { # old new [pause seconds between removal and addition]
  ip netns exec zr-gw ip addr del "$1/24" dev wan2
  [ -n "${3:-}" ] && sleep "$3"
  ip netns exec zr-gw ip addr add "$2/24" dev wan2
  ip netns exec zr-gw ip route replace default via 203.0.113.1 dev wan2 metric 200
}
# The console's status frames are watched (nat_watch_console) while the
# engine changes lines; a newer console replaces that one, so no diagnostic
# letter is asked while it watches.
restarts() { grep -c "NAT Thread stop" "$NAT_LOG"; }

e2e_expect "a request leaves line 2 as $LINE2" e2e_wait 10 leaves_as "$LINE2"

# An address that stays the same: a tick or two pass without a restart.
before=$(restarts)
sleep 11
e2e_expect_eq "$(restarts)" "$before" "no restart while nothing changes"

# 1. Line 2 renumbered while line 1 is up.
renumber "$LINE2" 203.0.113.3
e2e_expect "with line 1 up, line 2 renumbered: requests leave as 203.0.113.3 within 10 s" \
  e2e_wait 10 leaves_as 203.0.113.3
e2e_expect "line 2's new address in the log" grep -q "Set No.1 Wan line with IP Address = 203.0.113.3" "$NAT_LOG"
# The requests above each left a session on line 2; after the flush only
# the last request's session can be there.
tcp_sessions2() { nat_line_usage 2 | sed -n 's/.*TCP占用:\([0-9]*\)\/.*/\1/p'; }
at_most_one() { [ "$(tcp_sessions2)" -le 1 ] 2>/dev/null; }
e2e_expect "the line 2 sessions of the old address are flushed" e2e_wait 5 at_most_one
mapped() { ip netns exec zr-inet2 curl -s --max-time 2 "http://$1:8080/" | grep -Eq "^203\.0\.113\.1 [0-9]+ 80\$"; }
e2e_expect "the port mapping answers on the new address" e2e_wait 10 mapped 203.0.113.3
relayed() {
  [ "$(ip netns exec zr-lan1 dig +short +time=1 +tries=1 @"$GW_LAN" relay.test)" = 198.18.0.10 ] &&
    grep -q "query\[A\] relay.test from 203.0.113.3" "$E2E_DIR/dns2.log"
}
e2e_expect "the DNS relay asks line 2's servers from the new address" e2e_wait 10 relayed

# 2. Line 1 down: line 2 is the only usable line, and it is renumbered.
ip netns exec zr-gw ip link set wan1 down
e2e_wait 15 grep -q "the NO.1 Wan line has break" "$NAT_LOG" || e2e_fail "line 1 break logged"
e2e_expect "with line 1 down, requests leave line 2 as 203.0.113.3" e2e_wait 10 leaves_as 203.0.113.3
nat_watch_console console1
e2e_wait 10 grep -q running "$E2E_DIR/console1.log" || e2e_fail "the console watcher sees the running frame"
renumber 203.0.113.3 203.0.113.4
e2e_expect "the only line renumbered: requests leave as 203.0.113.4 within 10 s" \
  e2e_wait 10 leaves_as 203.0.113.4
sleep 6
e2e_stop console1
e2e_expect_eq "$(grep -c stopped "$E2E_DIR/console1.log")" 0 "the console reports running throughout the renumbering"
nat_watch_console console2

# 3. The address goes, and a new one comes a few seconds later.
renumber 203.0.113.4 203.0.113.5 3
e2e_expect "address removed, another added 3 s later: requests leave as 203.0.113.5 within 10 s" \
  e2e_wait 10 leaves_as 203.0.113.5
sleep 6
e2e_stop console2
# Between the old address's removal and the new one the engine has no
# line, and says so; once the new address is there it runs again.
e2e_expect_eq "$(tail -n 1 "$E2E_DIR/console2.log")" running "the console reports running after the gap"
e2e_expect "the engine still runs" nat_running

# Back to the lab's address for the servers that know it.
renumber 203.0.113.5 "$LINE2"
ip netns exec zr-gw ip link set wan1 up
e2e_expect "line 2 back at $LINE2" e2e_wait 10 leaves_as "$LINE2"
e2e_expect "ZRNat -e stops the engine" nat_stop
e2e_finish
