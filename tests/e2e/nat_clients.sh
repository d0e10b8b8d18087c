#!/bin/bash
# Real clients through ZRNat, lines chosen by session count: curl from both
# LAN hosts reaches the web server of both internets, each seeing its line's
# address and a translated port; two pings with different identifiers leave
# with one translated identifier and two plain pings get their replies; dig
# against the gateway's LAN address is answered through the relay, both DNS
# servers of the line see the query and the answer comes from 192.0.2.1.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init

for i in 1 2; do nat_http "web$i" "zr-inet$i" "$SERVER_BOTH" 80 || e2e_fail "web server $i"; done
for i in 1 2; do
  net=198.51.100
  [ "$i" = 2 ] && net=203.0.113
  for d in 53 54; do
    e2e_start "dns$i-$d" "zr-inet$i" dnsmasq -k -u root --conf-file=/dev/null --no-resolv --no-hosts \
      --bind-interfaces --listen-address="$net.$d" --address=/relay.test/198.18.0.10 \
      --log-queries --log-facility="$E2E_DIR/dns$i-$d.log"
  done
done

NAT_LINE_SELECTION=sessions nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

# curl: the hosts take turns so that each meets each line (fewest sessions,
# ties to the higher line).
declare -A seen
for host in zr-lan1 zr-lan2 zr-lan2 zr-lan1 zr-lan1 zr-lan2; do
  answer=$(nat_curl "$host" "http://$SERVER_BOTH/")
  read -r addr port _ <<<"$answer"
  if [ -z "${port:-}" ] || ! nat_tcp_port "$port"; then
    e2e_fail "curl from $host: the server saw '$answer'"
    continue
  fi
  case "$addr" in
    "$LINE1") seen["$host line1"]=1 ;;
    "$LINE2") seen["$host line2"]=1 ;;
    *) e2e_fail "curl from $host: source $addr is no line address" ;;
  esac
done
for host in zr-lan1 zr-lan2; do
  for line in line1 line2; do
    if [ -n "${seen["$host $line"]:-}" ]; then e2e_pass "curl $host over $line: line address, port 50000-59999"
    else e2e_fail "curl $host never went over $line"; fi
  done
done

# ping: two identifiers of one host to one remote share one translated one.
for i in 1 2; do
  e2e_start "icmp$i" "zr-inet$i" tcpdump -nn -l -i eth0 icmp and src "$( [ $i = 1 ] && echo $LINE1 || echo $LINE2 )"
done
sleep 1
ip netns exec zr-lan1 "$PY" - <<PY
from scapy.all import IP, ICMP, send, conf
conf.verb = 0
for ident in (0x1111, 0x2222):
    send(IP(dst="$SERVER_BOTH")/ICMP(id=ident, seq=1)/b"zr-e2e")
PY
sleep 1
for i in 1 2; do e2e_stop "icmp$i"; done
ids=$(cat "$E2E_DIR"/icmp1.log "$E2E_DIR"/icmp2.log | sed -n 's/.*ICMP echo request, id \([0-9]*\),.*/\1/p' | sort -u)
if [ "$(echo "$ids" | wc -w)" = 1 ] && [ "$ids" -ge 50000 ] && [ "$ids" -le 50999 ]; then
  e2e_pass "two pings leave with one translated identifier ($ids)"
else
  e2e_fail "translated identifiers: '$ids'"
fi
e2e_expect "ping from zr-lan2 gets its replies" ip netns exec zr-lan2 ping -n -c 3 -i 0.2 -W 2 "$SERVER_BOTH"
# A second ping program (another identifier) to the same host right after
# the first shares its session and still gets its own replies.
e2e_expect "and so does a second ping right after it" ip netns exec zr-lan2 ping -n -c 3 -i 0.2 -W 2 "$SERVER_BOTH"

# dig through the relay, watched on the wire of both internets.
wire_listens() { grep -q "^listening on" "$E2E_DIR/wire53-1.log" && grep -q "^listening on" "$E2E_DIR/wire53-2.log"; }
for i in 1 2; do e2e_start "wire53-$i" "zr-inet$i" tcpdump -nn -l -i eth0 udp port 53; done
e2e_wait 3 wire_listens || true
out=$(ip netns exec zr-lan1 dig @"$GW_LAN" relay.test A +time=3 +tries=2)
e2e_expect_match "$out" "relay\.test\.[[:space:]]+[0-9]+[[:space:]]+IN[[:space:]]+A[[:space:]]+198\.18\.0\.10" "dig: the relayed answer"
e2e_expect_match "$out" "SERVER: 192\.0\.2\.1#53" "dig: answered from the gateway's LAN address"
# dig returns with the first answer; the other server of the line may log
# its copy of the query a moment later on a busy machine.
line_saw_query() {
  grep -q "query\[A\] relay.test" "$E2E_DIR/dns$1-53.log" 2>/dev/null &&
    grep -q "query\[A\] relay.test" "$E2E_DIR/dns$1-54.log" 2>/dev/null
}
any_line_saw_query() { line_saw_query 1 || line_saw_query 2; }
e2e_wait 5 any_line_saw_query || true
asked=""
for i in 1 2; do
  if line_saw_query "$i"; then asked="$asked line$i"; fi
done
for i in 1 2; do e2e_stop "wire53-$i"; done
if [ -n "$asked" ]; then e2e_pass "both DNS servers of$asked saw the query"
else
  e2e_fail "the DNS servers of no line both saw the query"
  for f in "$E2E_DIR"/wire53-*.log "$E2E_DIR"/dns*.log; do echo "--- $(basename "$f")"; tail -n 12 "$f"; done
  nat_letter m
fi

e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
