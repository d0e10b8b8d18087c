#!/bin/bash
# Soak: short TCP connections and UDP exchanges from both LAN hosts through
# ZRNat, as fast as the session tables allow, with the Firewall (the sample
# level's rules in force), LanDhcp and the log collector running beside it. Every exchange is answered, every table is
# empty again after the time-outs, no program's resident memory or open
# descriptors grow, and the log holds no error.
#
#   SOAK_COUNT  exchanges per client (4 clients: TCP and UDP from each host;
#               50000, so 100,000 TCP connections and 100,000 UDP exchanges
#               in all: what fits the 3 minutes of the test run; by hand
#               SOAK_COUNT=100000 and more)
#   SOAK_RATE   exchanges started per second per client (800)
#
# The rate follows from the tables: a line holds 10000 TCP sessions, each
# kept 10 s after its close, and 2000 UDP sessions, each kept UdpTime
# (1 s here) after its last datagram; filled line after line, two lines
# take 2000 TCP connections and about 3500 UDP exchanges a second. The
# idle sweep frees expired sessions a few slots at a time (a whole UDP
# table in about 80 s), so the tables are empty again some 90 s after the
# load.
#
# Needs root. ZR_BIN names the build's bin/ directory (ctest sets it).
. "$(dirname "$0")/dhcp_lib.sh"

COUNT=${SOAK_COUNT:-50000}
RATE=${SOAK_RATE:-800}
SECONDS_LIMIT=$((COUNT / RATE + 60))
SERVER=198.18.0.10  # on both internets
for tool in ZRNat Firewall zr_soak_load; do
  [ -x "$ZR_BIN/$tool" ] || { echo "no $ZR_BIN/$tool" >&2; exit 1; }
done

CONFIG=$(mktemp /tmp/zr-soak-XXXXXX.json)
sed -e 's/"natTimeouts": {[^}]*}/"natTimeouts": { "tcpMs": 20000, "udpMs": 1000, "icmpMs": 20000 }/' \
    -e 's/"lineSelection": "[a-z]*"/"lineSelection": "fill"/' \
    -e 's/"qos": { "enabled": true/"qos": { "enabled": false/' "$ZR_SRC/config/sample.json" >"$CONFIG"
# The load is what the tables hold, not what a shaped line carries.
grep -q '"qos": { "enabled": false' "$CONFIG" || { echo "soak: QoS still on in the sample" >&2; rm -f "$CONFIG"; exit 1; }
dhcp_init "$CONFIG"
rm -f "$CONFIG"
export ZR_SHM_NAME=/zr-e2e-soak-$$
export ZR_RESOLV_DIR=$E2E_DIR/resolv.d
mkdir -p "$ZR_RESOLV_DIR"
printf 'nameserver 198.51.100.53\n' >"$ZR_RESOLV_DIR/wan1.conf"
printf 'nameserver 203.0.113.53\n' >"$ZR_RESOLV_DIR/wan2.conf"
. "$(dirname "$0")/nat_lib.sh"  # the console helpers; the configuration is the one above
NAT_PORT=963

for host in zr-lan1 zr-lan2; do
  ip netns exec "$host" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65535"
done
for line in 1 2; do
  e2e_start "tcpsrv$line" "zr-inet$line" "$ZR_BIN/zr_soak_load" tcp-server "$SERVER" 7000
  e2e_start "udpsrv$line" "zr-inet$line" "$ZR_BIN/zr_soak_load" udp-server "$SERVER" 7001
done
dhcp_start_server || { dhcp_log; e2e_output landhcp; exit 1; }
mkdir -p "$E2E_DIR/fwlog"
e2e_start firewall zr-gw env ZR_LOG_DIR="$E2E_DIR/fwlog" "$ZR_BIN/Firewall" -d
fw_status() { ip netns exec zr-gw "$ZR_BIN/zrctl" fw status --port 964 --timeout 3000 >/dev/null 2>&1; }
e2e_wait 20 fw_status || e2e_fail "the Firewall answers on its channel"
e2e_start zrnat zr-gw "$ZR_BIN/ZRNat" -d
NAT_LOG=$E2E_DIR/dhcp.log
ready() { ip netns exec zr-lan1 "$ZR_BIN/zr_soak_load" tcp-client "$SERVER" 7000 4 100 4 3 >/dev/null; }
e2e_wait 40 ready || { e2e_fail "ZRNat translates"; e2e_finish; }

# Each program's resident memory (kB) and open descriptors, every second.
programs="zrnat firewall landhcp zrlogd"
sample() {
  local name pid rss fds
  while :; do
    for name in $programs; do
      pid=$(e2e_pid "$name") || continue
      rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
      fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
      echo "$SECONDS $name $rss $fds"
    done
    sleep 1
  done
}
sample >"$E2E_DIR/resources" &
SAMPLER=$!
sleep 2
log_lines_before=$(wc -l <"$NAT_LOG")

e2e_log "load: $COUNT TCP and $COUNT UDP exchanges from each LAN host, $RATE a second each"
started=$SECONDS
clients=()
for host in zr-lan1 zr-lan2; do
  ip netns exec "$host" "$ZR_BIN/zr_soak_load" tcp-client "$SERVER" 7000 "$COUNT" "$RATE" 400 "$SECONDS_LIMIT" \
    >"$E2E_DIR/tcp-$host.out" 2>&1 &
  clients+=($!)
  ip netns exec "$host" "$ZR_BIN/zr_soak_load" udp-client "$SERVER" 7001 "$COUNT" "$RATE" 400 "$SECONDS_LIMIT" \
    >"$E2E_DIR/udp-$host.out" 2>&1 &
  clients+=($!)
done
wait "${clients[@]}"
e2e_log "load done in $((SECONDS - started)) s"

for kind in tcp udp; do
  for host in zr-lan1 zr-lan2; do
    out=$(cat "$E2E_DIR/$kind-$host.out")
    echo "  $kind from $host: $out"
    read -r _ done _ failed _ <<<"$out"
    e2e_expect_eq "${done:-0}" "$COUNT" "$kind from $host: every one of $COUNT exchanges answered"
  done
done

# The tables drain: TCP 10 s after the close, UDP 1 s after the last
# datagram; the idle sweep frees them step by step.
# Letter "o" counts the sessions in use of each table ("TCP Session 占用:N 个").
sessions() { nat_letter o | sed -n 's/.*Session 占用:\([0-9]*\).*/\1/p' | awk '{ t += $1; n++ } END { print (n == 3 ? t : "none") }'; }
empty() { [ "$(sessions)" = 0 ]; }
echo "  sessions right after the load: $(sessions)"
e2e_expect "every session table is empty again within 120 s" e2e_wait 120 empty
e2e_log "tables empty"
sleep 2
kill "$SAMPLER" 2>/dev/null
wait "$SAMPLER" 2>/dev/null

# Memory and descriptors: start, peak and end of each program.
for name in $programs; do
  figures=$(awk -v n="$name" '$2 == n { if (!s) { s = $3; sf = $4 } if ($3 > p) p = $3; if ($4 > pf) pf = $4; e = $3; ef = $4 }
    END { printf "%d %d %d %d %d %d", s, p, e, sf, pf, ef }' "$E2E_DIR/resources")
  read -r rss0 rssMax rss1 fd0 fdMax fd1 <<<"$figures"
  echo "  $name: RSS start $rss0 kB, peak $rssMax kB, end $rss1 kB; descriptors start $fd0, peak $fdMax, end $fd1"
  # Flat: what a program holds at the end is what it held before the load,
  # give or take allocator noise (2 MB).
  e2e_expect "$name: resident memory flat" [ "$rss1" -le $((rss0 + 2048)) ]
  e2e_expect_eq "$fd1" "$fd0" "$name: open descriptors back to where they were"
done

sed -n "$((log_lines_before + 1)),\$p" "$NAT_LOG" >"$E2E_DIR/load.log"
errors=$(grep -Eai "error|err |fail|overflow|exception|full|refused" "$E2E_DIR/load.log" || true)
if [ -n "$errors" ]; then
  e2e_fail "error lines in the log during the load:"
  head -20 <<<"$errors" | sed 's/^/    /'
else
  e2e_pass "no error line in the log during the load ($(wc -l <"$E2E_DIR/load.log") lines)"
fi
e2e_expect "ZRNat still runs" e2e_running zrnat
e2e_expect "LanDhcp still runs" e2e_running landhcp
e2e_expect "the Firewall still runs" e2e_running firewall
# The QoS load leaves its trace codes there (111 and 222, 0x6f and 0xde)
# at every start; any other code is a failure.
fw_errors=$(grep -av "current error code:0x\(6f\|de\)," "$E2E_DIR/fwlog/ZRFWLOG.LOG" 2>/dev/null | tr -d '\r' || true)
if [ -n "$fw_errors" ]; then
  e2e_fail "error codes in its error log:"
  head -5 <<<"$fw_errors" | sed 's/^/    /'
else
  e2e_pass "its error log holds no error code ($(grep -c . "$E2E_DIR/fwlog/ZRFWLOG.LOG" 2>/dev/null || echo 0) trace lines)"
fi
ip netns exec zr-gw "$ZR_BIN/Firewall" -e >/dev/null 2>&1
e2e_wait_exit firewall 15 >/dev/null

ip netns exec zr-gw "$ZR_BIN/ZRNat" -e >/dev/null 2>&1
e2e_wait_exit zrnat 10 >/dev/null
rm -f "/dev/shm$ZR_SHM_NAME"
e2e_finish
