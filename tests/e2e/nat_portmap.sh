#!/bin/bash
# Port mapping: line 1's ports 8080-8081 go to the LAN web server
# 192.0.2.10 ports 80-81. curl from line 1's internet reaches the server on
# port 81, and the server's replies leave with the line's address and port
# 8081. A port outside the mapping reaches nothing.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init

nat_http web80 zr-lan1 "$LAN1" 80 || e2e_fail "web server on 80"
nat_http web81 zr-lan1 "$LAN1" 81 || e2e_fail "web server on 81"

NAT_LINE_SELECTION=fill \
NAT_PORT_MAPPINGS='[ { "name": "web", "protocol": "tcp", "line": "wan1", "external": "8080-8081",
                       "server": "192.0.2.10", "internal": "80-81" } ]' \
  nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

e2e_start replies zr-inet1 tcpdump -nn -l -i eth0 "tcp and src host $LINE1"
sleep 1
# The server's MAC is learnt by the engine's probe within a few seconds;
# until then the client's SYNs are retransmitted.
answer=$(ip netns exec zr-inet1 curl -s --max-time 30 "http://$LINE1:8081/")
e2e_expect_match "$answer" "^198\.51\.100\.1 [0-9]+ 81\$" "curl to $LINE1:8081 reaches the server's port 81"
answer=$(ip netns exec zr-inet1 curl -s --max-time 10 "http://$LINE1:8080/")
e2e_expect_match "$answer" "^198\.51\.100\.1 [0-9]+ 80\$" "curl to $LINE1:8080 reaches the server's port 80"
sleep 0.5
e2e_stop replies
e2e_expect_match "$(e2e_output replies)" "IP $LINE1\.8081 > 198\.51\.100\.1\.[0-9]+: Flags \[S\.\]" "the reply leaves with line 1's address and port 8081"
if ip netns exec zr-inet1 curl -s --max-time 5 "http://$LINE1:8082/" >/dev/null; then
  e2e_fail "port 8082 answered"
else
  e2e_pass "port 8082 reaches nothing"
fi

e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
