#!/bin/bash
# DISCOVER-to-ACK exchanges per second with many simulated clients, against
# LanDhcp and, in the same run, against dnsmasq's DHCP server with the same
# range (198.18.1.0 - 198.18.255.255 on a LAN 198.18.0.1/15: far more
# addresses than clients, so that dnsmasq's hashed choice seldom collides),
# twice:
#
#   probe on the wire       LanDhcp with its ARP probe (each new offer waits
#                           for the wire's silence, 300 ms by design) against
#                           dnsmasq with its own check (ICMP ping);
#   probe answered at once  LanDhcpBench (the probe answers at once) against
#                           dnsmasq --no-ping.
#
# Both keep their leases in memory only (dnsmasq with --leasefile-ro), as
# LanDhcp does by design, so neither pays for a lease file.
#
# Needs root. Usage: bench/dhcp_bench.sh [BUILD_DIR] [CLIENTS_PROBED] [CLIENTS_FAST]
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build/release}
SLOW=${2:-40}
FAST=${3:-5000}
BIN=$BUILD/bin
BENCH=$BUILD/bench
for f in "$BIN/LanDhcp" "$BIN/zrctl" "$BENCH/LanDhcpBench" "$BENCH/dhcp_bench_client"; do
  [ -x "$f" ] || { echo "no $f (build LanDhcp, zrctl, LanDhcpBench and dhcp_bench_client)" >&2; exit 1; }
done
command -v dnsmasq >/dev/null || { echo "no dnsmasq (package dnsmasq-base)" >&2; exit 1; }

# The namespace tests' lock: a figure taken while another lab run loads the
# machine would say little, and the flood would disturb that run.
exec {LOCK_FD}>/run/zr-e2e.lock
flock -w "${E2E_LOCK_WAIT:-1800}" "$LOCK_FD" || { echo "the lab is busy" >&2; exit 1; }

W=$(mktemp -d /tmp/zr-dhcp-bench.XXXXXX)
export ZR_REGISTRY=$W/registry.reg ZR_RUN_DIR=$W/run LANG=C
GW=zr-bgw CL=zr-bcl
SERVER_PID=

cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  for n in $GW $CL; do ip netns del $n 2>/dev/null; rm -rf "/etc/netns/$n"; done
  rm -rf "$W"
}
trap cleanup EXIT
[ -n "${ZR_BENCH_KEEP:-}" ] && trap - EXIT

for n in $GW $CL; do
  ip netns del $n 2>/dev/null
  ip netns add $n
  ip netns exec $n ip link set lo up
  mkdir -p "/etc/netns/$n"
  echo "nameserver 198.18.0.1" >"/etc/netns/$n/resolv.conf"
done
ip link add lan0 netns $GW type veth peer name eth0 netns $CL
ip netns exec $GW ip addr add 198.18.0.1/15 dev lan0
ip netns exec $CL ip addr add 198.18.0.2/15 dev eth0
for pair in "$GW lan0" "$CL eth0"; do
  set -- $pair
  ip netns exec "$1" ip link set "$2" up
  ip netns exec "$1" ethtool -K "$2" tx off rx off tso off gso off gro off >/dev/null 2>&1 || true
done
mkdir -p "$ZR_RUN_DIR"
cat >"$W/bench.json" <<'EOJ'
{
  "lan": { "interface": "lan0", "address": "198.18.0.1", "mask": "255.254.0.0", "mac": "02:00:00:00:01:01" },
  "wan": [ { "interface": "wan1", "mac": "02:00:00:00:02:01" } ],
  "dhcp": { "ranges": ["198.18.1.0-198.18.255.255"], "gateways": ["198.18.0.1"], "dns": ["198.18.0.1"] }
}
EOJ
"$BIN/zrctl" apply "$W/bench.json" --dir "$W/console" >/dev/null || exit 1

wait_port() {  # udp port 67 bound in the gateway namespace
  for _ in $(seq 50); do
    ip netns exec $GW ss -lnu 'sport = :67' | tail -n +2 | grep -q . && return 0
    sleep 0.1
  done
  return 1
}
stop_server() {
  [ -n "$SERVER_PID" ] || return
  kill "$SERVER_PID" 2>/dev/null
  wait "$SERVER_PID" 2>/dev/null
  SERVER_PID=
  sleep 0.3
}
start_landhcp() {  # program
  ip netns exec $GW "$1" -d >"$W/server.out" 2>&1 &
  SERVER_PID=$!
  wait_port || { cat "$W/server.out"; exit 1; }
}
start_dnsmasq() {  # extra options
  ip netns exec $GW dnsmasq --no-daemon --conf-file=/dev/null --port=0 --interface=lan0 --bind-interfaces \
    --dhcp-range=198.18.1.0,198.18.255.255,255.254.0.0,infinite --dhcp-lease-max=100000 \
    --dhcp-option=3,198.18.0.1 --dhcp-option=6,198.18.0.1 --quiet-dhcp \
    --leasefile-ro --pid-file="$W/dnsmasq.pid" --user=root "$@" >"$W/server.out" 2>&1 &
  SERVER_PID=$!
  wait_port || { cat "$W/server.out"; exit 1; }
}
# run CLIENTS WINDOW RETRY_MS: prints the exchanges per second.
run() {
  local out
  out=$(ip netns exec $CL "$BENCH/dhcp_bench_client" eth0 "$1" "$2" 300 "$3")
  echo "    $out" >&2
  sed -n 's/.* rate \([0-9.]*\)$/\1/p' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Each new offer costs a probe's wait, one after another: 4 clients at a
# time, patient as real clients are, keep the servers' queues short.
echo "probe on the wire, $SLOW clients, 4 at a time:" >&2
start_landhcp "$BIN/LanDhcp";        A=$(run "$SLOW" 4 4000); stop_server
start_dnsmasq;                       B=$(run "$SLOW" 4 4000); stop_server
echo "probe answered at once, $FAST clients, 64 at a time:" >&2
start_landhcp "$BENCH/LanDhcpBench"; C=$(run "$FAST" 64 1000); stop_server
start_dnsmasq --no-ping;             D=$(run "$FAST" 64 1000); stop_server

printf '\nDHCP exchanges per second (DISCOVER, OFFER, REQUEST, ACK)\n'
printf '  %-24s LanDhcp %10s/s   dnsmasq %10s/s   LanDhcp/dnsmasq %s\n' "probe on the wire" "$A" "$B" "$(ratio "$A" "$B")"
printf '  %-24s LanDhcp %10s/s   dnsmasq %10s/s   LanDhcp/dnsmasq %s\n' "probe answered at once" "$C" "$D" "$(ratio "$C" "$D")"
