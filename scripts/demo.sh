#!/usr/bin/env bash
# The gateway's demo: brings up the lab network (a LAN switch with two hosts,
# the gateway, two WAN lines each with its own small "internet"), writes the
# sample configuration (config/sample.json) with zrctl, starts all four
# programs in the gateway's namespace (ZRNat, Firewall, LanDhcp, LineDialSvc,
# with the log collector zrlogd) and shows each of them at work, one step at
# a time; each step says ok or what went wrong. Everything is taken down at
# the end, and the demo ends with the count of failed steps (exit status 1
# when any failed).
#
#   scripts/demo.sh            # builds, then the walk-through
#   scripts/demo.sh --stay     # ... and stays up until Ctrl+C
#   ZR_BIN=DIR scripts/demo.sh # with the programs of an existing build (no set-up)
#
# Installs what it needs (apt) first. Needs root (namespaces, netfilter).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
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
. tests/e2e/fw_lib.sh
for tool in ZRNat Firewall LanDhcp LineDialSvc zrctl zrlogd; do
  [ -x "$ZR_BIN/$tool" ] || { echo "demo.sh: no $ZR_BIN/$tool (build first, or unset ZR_BIN)" >&2; exit 1; }
done

started=$SECONDS
failures=0
step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$@"; }
ok() { say "ok: $*"; }
failed() { say "FAILED: $*"; failures=$((failures + 1)); }
# check DESCRIPTION COMMAND...: ok when COMMAND succeeds.
check() { if "${@:2}" >/dev/null 2>&1; then ok "$1"; else failed "$1"; fi; }
has() { grep -Eq -- "$2" <<<"$1"; }  # TEXT REGEX
line_of() {  # a line address -> "line 1" / "line 2"
  case "$1" in "$LINE1") echo "line 1" ;; "$LINE2") echo "line 2" ;; *) echo "no line (${1:-nothing})" ;; esac
}
# The last log line matching REGEX, without its time and sender.
log_line() { grep -a -- "$1" "$NAT_LOG" 2>/dev/null | tail -n 1 | sed 's/^.* pid=[0-9]* //' | cut -c1-150 | sed 's/^/   | /'; }
SERVER=$SERVER_BOTH  # 198.18.0.10: on both internets, so the answer says which line a request took
DEMO=zr-demo         # the new LAN host that asks LanDhcp for its address
ENTRY=isp1           # the sample's dial-up entry
REPORT_PORT=1961     # the sample's report port

step "lab network and sample configuration"
dhcp_init "$ZR_SRC/config/sample.json"
W=$E2E_DIR
# The dialer's stand-in pppd leaves daemons that are no children of this
# script: they end with the lab.
demo_cleanup() {
  local pid sig
  if [ -f "$W/standin/pids" ]; then
    for sig in TERM KILL; do
      while read -r pid; do
        grep -qs standin/pppd "/proc/$pid/cmdline" && kill -"$sig" "$pid" 2>/dev/null
      done <"$W/standin/pids"
      sleep 0.3
    done
  fi
  rm -f "/dev/shm${ZR_SHM_NAME:-/none}"
  dhcp_cleanup
}
trap demo_cleanup EXIT
export ZR_SHM_NAME=/zr-demo-$$ ZR_RESOLV_DIR=$W/resolv.d
# The engine writes its URL logs into UrlLog/ of the log directory, which it
# does not make itself (the installed unit's LogsDirectory does).
export ZR_LOG_DIR=$W/log
export ZR_PPPD=$ZR_SRC/tests/dialer/standin/pppd ZR_PPP_PEERS=$W/peers ZR_PPP_RUN_DIR=$W/pppd-run
export ZR_STANDIN_DIR=$W/standin
mkdir -p "$ZR_RESOLV_DIR" "$ZR_LOG_DIR/UrlLog" "$W/peers" "$W/pppd-run" "$W/standin"
printf 'nameserver 198.51.100.53\nnameserver 198.51.100.54\n' >"$ZR_RESOLV_DIR/wan1.conf"
printf 'nameserver 203.0.113.53\nnameserver 203.0.113.54\n' >"$ZR_RESOLV_DIR/wan2.conf"
# The dial-up entry: the peer file, and what the stand-in's "provider" does:
# hands out 198.19.1.2 and carries the link's packets into internet 2.
echo noauth >"$W/peers/$ENTRY"
printf '%s\n' "local 198.19.1.2" "remote 198.19.1.1" "mtu 1492" "peer_netns zr-inet2" >"$W/standin/$ENTRY.scenario"
echo "nameserver 203.0.113.53" >"$ZR_RESOLV_DIR/$ENTRY.conf"
ok "the lab is up; zrctl apply wrote config/sample.json to $W/console and $ZR_REGISTRY"

step "servers on the lab: web, DNS, FTP and iperf3 beyond both lines, a web server on the LAN"
head -c 524288 /dev/urandom >"$W/file.bin"
want_md5=$(md5sum <"$W/file.bin" | cut -d' ' -f1)
servers_up=1
for i in 1 2; do
  net=198.51.100
  [ "$i" = 2 ] && net=203.0.113
  nat_http "web$i" "zr-inet$i" "$SERVER" 80 || servers_up=0
  for d in 53 54; do
    e2e_start "dns$i-$d" "zr-inet$i" dnsmasq -k -u root --conf-file=/dev/null --no-resolv --no-hosts \
      --bind-interfaces --listen-address="$net.$d" --address=/www.example/"$SERVER" \
      --log-queries --log-facility="$W/dns$i-$d.log"
  done
  mkdir -p "$W/ftp$i/pub" "$W/empty"
  chmod 755 "$W/ftp$i" "$W/ftp$i/pub"
  cp "$W/file.bin" "$W/ftp$i/pub/file.bin" && chmod 644 "$W/ftp$i/pub/file.bin"
  cat >"$W/vsftpd$i.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=$SERVER
background=NO
run_as_launching_user=YES
anonymous_enable=YES
no_anon_password=YES
anon_root=$W/ftp$i
local_enable=NO
write_enable=NO
connect_from_port_20=YES
port_enable=YES
pasv_enable=NO
seccomp_sandbox=NO
secure_chroot_dir=$W/empty
xferlog_enable=YES
vsftpd_log_file=$W/vsftpd$i.log
log_ftp_protocol=YES
CONF
  e2e_start "ftp$i" "zr-inet$i" vsftpd "$W/vsftpd$i.conf"
  e2e_start "iperf$i" "zr-inet$i" iperf3 -s -B "$SERVER"
done
nat_http lanweb zr-lan1 "$LAN1" 80 || servers_up=0
silent=""
for i in 1 2; do
  for p in 21 5201; do e2e_wait_port "zr-inet$i" tcp "$p" 5 || silent="$silent internet$i:tcp/$p"; done
  e2e_wait_port "zr-inet$i" udp 53 5 || silent="$silent internet$i:udp/53"
done
if [ "$servers_up" = 1 ] && [ -z "$silent" ]; then ok "every server listens"; else failed "not listening:${silent:- a web server}"; fi

step "the four programs in the gateway: LanDhcp, Firewall, ZRNat, LineDialSvc (logs to zrlogd)"
NAT_LOG=$W/dhcp.log  # zrlogd's output: every program's log channel
check "LanDhcp serves on 67/udp (console port 1966)" dhcp_start_server
check "Firewall answers on its console port 964" fw_start
e2e_start zrnat zr-gw "$ZR_BIN/ZRNat" -d
check "ZRNat runs its packet threads (console port 963 says running)" nat_console wait-running 60
e2e_start dialer zr-gw "$ZR_BIN/LineDialSvc" -d
check "LineDialSvc runs" e2e_running dialer

step "DHCP: a new LAN host asks LanDhcp for an address (busybox udhcpc)"
dhcp_client_ns "$DEMO" 02:00:00:00:0d:01
lease=$(dhcp_udhcpc "$DEMO" demo-pc)
read -r demo_ip _ demo_router demo_dns <<<"${lease:-}"
say "lease: address ${demo_ip:-none}, router ${demo_router:-none}, DNS ${demo_dns:-none}"
if has "${demo_ip:-}" '^192\.0\.2\.1[0-9][0-9]$' && [ "${demo_router:-}" = "$GW_LAN" ]; then
  ok "an address of the pool 192.0.2.100-199, the gateway as router"
else
  failed "no lease from the pool (udhcpc: $(tail -n 1 "$W/udhcpc-$DEMO.out" 2>/dev/null))"
fi

step "DNS: the host asks the gateway (192.0.2.1), ZRNat relays to a line's DNS servers"
answer=$(ip netns exec "$DEMO" dig @"${demo_dns:-$GW_LAN}" www.example A +short +time=3 +tries=2 2>&1)
asked=""
for i in 1 2; do grep -qs "query\[A\] www.example" "$W/dns$i-53.log" "$W/dns$i-54.log" && asked="$asked line $i"; done
say "www.example -> ${answer:-no answer} (asked the DNS servers of${asked:- no line})"
if [ "$answer" = "$SERVER" ]; then ok "the relayed answer"; else failed "no relayed answer"; fi

step "web: requests leave through line 1 and line 2 (selection by free download bandwidth)"
seen() { nat_curl "$DEMO" "http://$SERVER/"; }  # "ADDRESS PORT 80": the client as the server saw it
read -r addr port _ <<<"$(seen)"
say "idle lines: the server saw ${addr:-nothing} port ${port:-none}: $(line_of "${addr:-}")"
first=${addr:-}
# A download holds the line it took; the next request finds more room on the other.
ip netns exec "$DEMO" iperf3 -c "$SERVER" -R -t 6 -O 1 -J >"$W/iperf.json" 2>"$W/iperf.err" &
iperf_pid=$!
sleep 3
read -r addr2 port2 _ <<<"$(seen)"
say "during a download on $(line_of "$first"): the server saw ${addr2:-nothing} port ${port2:-none}: $(line_of "${addr2:-}")"
if has "${first:-} ${port:-}" "^($LINE1|$LINE2) 5[0-9]{4}$" && has "${addr2:-} ${port2:-}" "^($LINE1|$LINE2) 5[0-9]{4}$" &&
   [ "$first" != "$addr2" ]; then
  ok "one request through each line, each from a line address and a port in 50000-59999"
else
  failed "the requests did not leave through both lines"
fi

step "QoS: the Firewall shapes each line at 4/5 of its declared bandwidth"
wait "$iperf_pid"
rate=$("$PY" -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' \
  "$W/iperf.json" 2>/dev/null || echo 0)
dev=wan1
[ "$first" = "$LINE2" ] && dev=wan2
class=$(ip netns exec zr-gw tc class show dev "$dev" | grep -o 'class htb 5a52:1 root rate [^ ]*' | head -n 1)
say "setting: downloadKbps 10000 -> 8000 kbit/s each way ($dev: ${class:-no class})" \
    "measured: a 5 s download through $(line_of "$first") at $rate Mbit/s"
if "$PY" -c 'import sys; sys.exit(0 if 6.8 <= float(sys.argv[1]) <= 9.2 else 1)' "$rate" && has "$class" 'rate 8Mbit'; then
  ok "the measured rate is within 15 % of 8 Mbit/s"
else
  failed "the download was not shaped to 8 Mbit/s ($(tail -n 1 "$W/iperf.err" 2>/dev/null))"
fi

step "FTP in active mode: ZRNat rewrites the PORT command, the server's data connection comes back in"
rm -f "$W/got.bin"
(cd "$W" && ip netns exec "$DEMO" timeout 30 lftp -c "set ftp:passive-mode off; set ftp:prefer-epsv no; \
set net:max-retries 2; set net:timeout 10; open -u anonymous, ftp://$SERVER; get pub/file.bin -o $W/got.bin") \
  >"$W/lftp.out" 2>&1
port_cmd=$(grep -ah 'FTP command: .*"PORT ' "$W"/vsftpd[12].log 2>/dev/null | tail -n 1 | sed 's/.*"\(PORT [0-9,]*\)".*/\1/')
say "the server got: ${port_cmd:-no PORT command}"
got_md5=$(md5sum <"$W/got.bin" 2>/dev/null | cut -d' ' -f1)
if [ "$got_md5" = "$want_md5" ] && has "$port_cmd" '^PORT (198,51,100,2|203,0,113,2),(19[5-9]|2[0-3][0-9]),[0-9]+$'; then
  ok "512 KB downloaded intact; the PORT command named a line address and a translated port"
else
  failed "active FTP: $(tail -n 1 "$W/lftp.out" 2>/dev/null)"
  tail -n 3 "$W"/ftp[12].log 2>/dev/null | sed 's/^/   | /'
fi

step "port mapping: an outside client reaches the LAN web server at line 1's port 8080"
answer=$(nat_curl zr-inet1 "http://$LINE1:8080/")
say "the LAN server 192.0.2.10 answered: ${answer:-nothing} (the client it saw, its own port)"
if has "${answer:-}" '^198\.51\.100\.1 [0-9]+ 80$'; then ok "8080 on line 1 reached 192.0.2.10:80"; else failed "the mapping did not answer"; fi

step "firewall: rule hits in the log"
hit_pass="TCP rule web server become effective,rule description the port mapping ,this IP packet will be: Passed"
if e2e_wait 5 grep -qaF "$hit_pass" "$NAT_LOG"; then
  log_line "$hit_pass"
  ok "the mapped connection passed the WAN rule \"web server\", and the hit is logged"
else
  failed "no log line for the \"web server\" rule"
fi
if ip netns exec zr-inet1 curl -s --max-time 3 "http://$LINE1:23/" >/dev/null; then
  failed "port 23 on line 1 answered"
elif e2e_wait 5 grep -qa "TCP rule .*this IP packet will be: Rejected" "$NAT_LOG"; then
  log_line "TCP rule .*this IP packet will be: Rejected"
  ok "an outside connection to port 23 is rejected by the default rule, and the hit is logged"
else
  failed "no log line for the rejected connection to port 23"
fi

step "URL filter: a blocked site (the sample's list \"known bad\"), its URL-log line and report datagram"
e2e_start reports zr-gw "$PY" -c '
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
out = open(sys.argv[2], "a", buffering=1)
while True:
    d = s.recv(4096)
    if len(d) < 24: continue
    kind = struct.unpack_from("<H", d, 4)[0]
    host = ".".join(str(b) for b in d[8:12][::-1])
    url = d[24:].split(b"\0")[0].decode("latin-1")
    out.write("%d bytes, type %04x, host %s, %s, %s\n" % (len(d), kind, host, "passed" if d[12] else "blocked", url))
' "$REPORT_PORT" "$W/reports.txt"
e2e_wait_port zr-gw udp "$REPORT_PORT" 5
ip netns exec zr-gw "$ZR_BIN/zrctl" nat url-report on >/dev/null 2>&1 || failed "zrctl nat url-report on"
blocked=$(ip netns exec "$DEMO" curl -s --max-time 3 -H "Host: www.malware.example" "http://$SERVER/")
passed=$(ip netns exec "$DEMO" curl -s --max-time 3 -H "Host: www.example" "http://$SERVER/")
if [ -z "$blocked" ] && [ -n "$passed" ]; then
  ok "www.malware.example gets no answer, www.example does"
else
  failed "www.malware.example: '${blocked}', www.example: '${passed}'"
fi
urllog=$ZR_LOG_DIR/UrlLog/UrlLog$(ip netns exec zr-gw date +%Y-%-m-%-d).txt
reject=$(tr -d '\r' <"$urllog" 2>/dev/null | grep -a $'^Reject:\t.*\twww\\.malware\\.example/$' | tail -n 1)
say "URL log $(basename "$urllog"): ${reject:-no Reject line}"
if has "$reject" "${demo_ip:-none}"; then ok "the URL log has the blocked request"; else failed "no Reject line in the URL log"; fi
e2e_wait 3 grep -q "malware" "$W/reports.txt"
report=$(grep -a "www.malware.example" "$W/reports.txt" 2>/dev/null | head -n 1)
say "report datagram: ${report:-none}"
if has "$report" "^224 bytes, type f1f2, host ${demo_ip:-none}, blocked, www\.malware\.example/$"; then
  ok "the report port got the 224-byte URL record"
else
  failed "no URL report datagram"
fi
ip netns exec zr-gw "$ZR_BIN/zrctl" nat url-report off >/dev/null 2>&1

step "dial-up: LineDialSvc dials the entry \"$ENTRY\" (with the test stand-in for pppd: this lab has no PPP)"
link_up() { [ -s "$W/standin/$ENTRY.up" ]; }
if e2e_wait 20 link_up; then
  read -r ifname address <"$W/standin/$ENTRY.up"
  say "$(grep -a "dial \[$ENTRY\]" "$W/dialer.log" | tail -n 1)" "link $ifname up with $address"
  ok "the dialer brought the line up"
else
  failed "the line did not come up ($(tail -n 1 "$W/dialer.log" 2>/dev/null))"
fi
if e2e_wait 10 grep -qa "the NO.3 Wan line has connected" "$NAT_LOG"; then
  ok "ZRNat took it as line 3"
else
  failed "ZRNat did not take the dial-up link as line 3"
fi

step "status of every program through zrctl"
nat=$(ip netns exec zr-gw "$ZR_BIN/zrctl" nat status 2>&1)
say "zrctl nat status: $nat"
if [ "$nat" = "NAT: running" ]; then ok "ZRNat is running"; else failed "ZRNat's status"; fi
fw=$(fw_zrctl status 2>&1)
say "zrctl fw status: $fw"
if has "$fw" 'answering'; then ok "the Firewall answers"; else failed "the Firewall's status"; fi
# A lease is listed once it has been acknowledged for 20 s.
listed() { ip netns exec zr-gw "$ZR_BIN/zrctl" dhcp leases 2>/dev/null | grep -q "^${demo_ip:-none} "; }
e2e_wait 30 listed
leases=$(ip netns exec zr-gw "$ZR_BIN/zrctl" dhcp leases 2>&1)
say "zrctl dhcp leases:" "${leases:-(none)}"
if listed; then ok "LanDhcp lists the demo host's lease"; else failed "the lease is not listed"; fi
# The dialer has no console port: its settings are in the registry, its
# line is the link it keeps.
dial=$("$ZR_BIN/zrctl" show "$W/console" 2>/dev/null | "$PY" -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("dialer")))')
say "zrctl show (the dialer's settings): $dial"
if has "$dial" "\"$ENTRY\"" && e2e_running dialer && link_up; then
  ok "LineDialSvc runs with its entry, and the line is up"
else
  failed "the dialer's settings or its line"
fi

if [ "$stay" = 1 ]; then
  step "the gateway stays up; Ctrl+C takes it down"
  while sleep 3600; do :; done
fi
# With E2E_KEEP_FAILED=DIR the work directory of a failed demo is kept there.
# shellcheck disable=SC2034  # read by e2e_cleanup (lib.sh)
E2E_FAILED=$failures
step "done in $((SECONDS - started)) s: $failures step(s) failed"
[ "$failures" = 0 ]
