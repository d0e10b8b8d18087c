#!/bin/bash
# A line that goes down and up every 3 s for a minute while traffic crosses
# the other one: the engine does not crash, the transfer on the steady line
# runs to its end without a break, requests keep getting through, and the
# flapping line is bound again at the end.
#
# Needs root. ZR_BIN names the build's bin/ directory (ctest sets it).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init

FLAP_SECONDS=${FLAP_SECONDS:-60}
e2e_start iperf zr-inet1 iperf3 -s -B "$SERVER1"
e2e_wait_port zr-inet1 tcp 5201 5 || e2e_fail "iperf3 server"
nat_http web zr-inet1 "$SERVER1" 8080 || e2e_fail "web server"
# Fill in order: every session goes to line 1 while it has room.
NAT_LINE_SELECTION=fill nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

# One TCP stream for the whole minute, reporting every second.
ip netns exec zr-lan1 iperf3 -c "$SERVER1" -t $((FLAP_SECONDS + 5)) -i 1 -b 50M -J >"$E2E_DIR/tcp.json" 2>&1 &
IPERF_PID=$!
sleep 2

requests=0 answered=0
end=$((SECONDS + FLAP_SECONDS))
while [ "$SECONDS" -lt "$end" ]; do
  ip netns exec zr-gw ip link set wan2 down
  sleep 1.5
  # A new connection on the steady line while the other is down ...
  requests=$((requests + 1))
  nat_curl zr-lan2 "http://$SERVER1:8080/" | grep -Eq "^$LINE1 5[0-9]{4} 8080\$" && answered=$((answered + 1))
  ip netns exec zr-gw ip link set wan2 up
  sleep 1.5
  # ... and while it comes back.
  requests=$((requests + 1))
  nat_curl zr-lan2 "http://$SERVER1:8080/" | grep -Eq "^$LINE1 5[0-9]{4} 8080\$" && answered=$((answered + 1))
done
wait "$IPERF_PID"
e2e_expect_eq "$answered" "$requests" "every request on the steady line answered while the other flapped"

"$PY" - "$E2E_DIR/tcp.json" >"$E2E_DIR/tcp.check" 2>&1 <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
if "error" in r:
    sys.exit("iperf3: " + r["error"])
seconds = [i["sum"]["bits_per_second"] for i in r["intervals"]]
quiet = [n for n, bps in enumerate(seconds) if bps == 0]
print("intervals %d, quiet seconds %s, received %d bytes" % (len(seconds), quiet, r["end"]["sum_received"]["bytes"]))
sys.exit(1 if quiet or r["end"]["sum_received"]["bytes"] == 0 else 0)
PY
rc=$?
cat "$E2E_DIR/tcp.check"
if [ "$rc" = 0 ]; then
  e2e_pass "the TCP stream on line 1 ran to its end with no second without data"
else
  e2e_fail "the TCP stream on line 1 broke or stalled"
fi

e2e_expect "ZRNat is still running" nat_running
e2e_expect_eq "$(grep -c 'NAT Thread stop' "$NAT_LOG")" 0 "the packet threads were never restarted"
connected() { nat_letter m | grep -q "外网卡2:MTU"; }
e2e_expect "line 2 is bound again" e2e_wait 15 connected
e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
