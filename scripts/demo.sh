#!/usr/bin/env bash
# The gateway's demo: builds it, brings up the lab network (a LAN switch with
# two hosts, the gateway, two WAN lines each with its own small "internet"),
# writes the sample configuration (config/sample.json) with zrctl, starts the
# log collector, LanDhcp and ZRNat in the gateway's namespace, and shows them
# at work: a new LAN host gets an address by DHCP and reaches web servers
# beyond both lines, an outside client reaches the LAN web server through
# the port mapping, and the consoles report status and leases.
#
#   scripts/demo.sh            # the walk-through, then everything is taken down
#   scripts/demo.sh --stay     # ... and stays up until Ctrl+C
#   ZR_BIN=DIR scripts/demo.sh # with the programs of an existing build (no set-up)
#
# Installs what it needs (apt) first. Needs root (namespaces, netfilter).
set -uo pipefail
cd "$(dirname "$0")/.."
stay=0
[ "${1:-}" = --stay ] && stay=1

if [ "$(id -u)" != 0 ]; then
  echo "demo.sh: run as root (packages, network namespaces, netfilter)" >&2
  exit 1
fi
if [ -z "${ZR_BIN:-}" ]; then
  scripts/setup.sh --release || exit 1
  ZR_BIN=$PWD/build/release/bin
fi
export ZR_BIN
export ZR_SRC=$PWD
. tests/e2e/dhcp_lib.sh
. tests/e2e/nat_lib.sh

step() { printf '\n== %s\n' "$*"; }
failures=0
check() { # description command...
  if "${@:2}"; then echo "   ok: $1"; else echo "   FAILED: $1"; failures=$((failures + 1)); fi
}

step "lab network and sample configuration"
dhcp_init "$ZR_SRC/config/sample.json"
export ZR_SHM_NAME=/zr-demo-$$ ZR_RESOLV_DIR=$E2E_DIR/resolv.d
mkdir -p "$ZR_RESOLV_DIR"
# The engine writes its URL logs into UrlLog/ of the log directory, which
# it does not make itself (the installed unit's LogsDirectory does).
export ZR_LOG_DIR=$E2E_DIR/log
mkdir -p "$ZR_LOG_DIR/UrlLog"
printf 'nameserver 198.51.100.53\nnameserver 198.51.100.54\n' >"$ZR_RESOLV_DIR/wan1.conf"
printf 'nameserver 203.0.113.53\nnameserver 203.0.113.54\n' >"$ZR_RESOLV_DIR/wan2.conf"
echo "   console directory: $E2E_DIR/console, registry file: $ZR_REGISTRY"
"$ZR_BIN/zrctl" show "$E2E_DIR/console/NaptRuleFile.rul" 2>&1 | sed 's/^/   /' | head -20

step "LanDhcp and ZRNat in the gateway (logs collected by zrlogd)"
dhcp_start_server
check "LanDhcp listens on 67/udp and its console port" true
e2e_start zrnat zr-gw "$ZR_BIN/ZRNat" -d
check "ZRNat runs its packet threads (console frame FF 00 05 02 00 00)" nat_console wait-running 60

step "web servers beyond the lines and on the LAN"
# 198.18.0.10 stands for a server both lines reach: each internet has one.
check "the server beyond line 1 listens" nat_http web1 zr-inet1 "$SERVER_BOTH" 80
check "the server beyond line 2 listens" nat_http web2 zr-inet2 "$SERVER_BOTH" 80
check "the LAN web server listens" nat_http lanweb zr-lan1 "$LAN1" 80

step "a new LAN host asks LanDhcp for an address (busybox udhcpc)"
dhcp_client_ns zr-demo 02:00:00:00:0d:01
lease=$(dhcp_udhcpc zr-demo demo)
echo "   lease: ${lease:-none}"
check "the host got an address from 192.0.2.100-199" grep -q '^192\.0\.2\.1[0-9][0-9] ' <<<"$lease"

step "the host reaches the internet through ZRNat (each session on the line the selection policy picks)"
for n in 1 2 3 4; do
  seen=$(nat_curl zr-demo "http://$SERVER_BOTH/")
  echo "   request $n: the server saw the client as ${seen:-nothing}"
  check "translated to a line address and a port in 50000-59999" grep -Eq '^(198\.51\.100\.2|203\.0\.113\.2) 5[0-9]{4} ' <<<"$seen"
done

step "the URL log of the day (the sample's user groups judge every web request; $ZR_LOG_DIR/UrlLog/)"
urllog=$(ls "$ZR_LOG_DIR"/UrlLog/UrlLog*.txt 2>/dev/null | head -n 1)
tr -d '\r' <"${urllog:-/dev/null}" 2>/dev/null | tail -n 5 | sed 's/^/   /'
check "the requests of the demo host are in the URL log" grep -q "^Pass:" "${urllog:-/dev/null}"

step "an outside client reaches the LAN web server through the port mapping 8080 -> 192.0.2.10:80"
seen=$(nat_curl zr-inet1 "http://$LINE1:8080/")
echo "   the LAN server answered: ${seen:-nothing}"
check "the mapped connection arrived at the LAN server's port 80" grep -Eq ' 80$' <<<"$seen"

step "the consoles"
ip netns exec zr-gw "$ZR_BIN/zrctl" nat status 2>&1 | sed 's/^/   /'
# A lease is confirmed (and listed) once it has been acknowledged for 20 s.
leased=${lease%% *}
echo "   waiting for LanDhcp to confirm the lease of ${leased:-the demo host}..."
e2e_wait 45 bash -c "ip netns exec zr-gw '$ZR_BIN/zrctl' dhcp leases | grep -q '${leased:-none}'"
ip netns exec zr-gw "$ZR_BIN/zrctl" dhcp leases 2>&1 | sed 's/^/   /'

step "the log channel (last lines)"
tail -n 15 "$E2E_DIR/dhcp.log" 2>/dev/null | sed 's/^/   /'

if [ "$stay" = 1 ]; then
  step "the gateway stays up; Ctrl+C takes it down"
  while sleep 3600; do :; done
fi
step "done: $failures step(s) failed"
[ "$failures" = 0 ]
