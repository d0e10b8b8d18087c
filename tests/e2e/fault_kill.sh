#!/bin/bash
# Programs killed with SIGKILL on the lab gateway running the sample
# configuration.
#   - ZRNat killed during an iperf3 transfer: the gateway host stays
#     reachable from the LAN (TCP to a port of the host, DHCP from LanDhcp),
#     no rule of ours blocks traffic, and a new ZRNat translates again within
#     15 s, with the old sessions gone and new ones working;
#   - LanDhcp killed and started again: clients that renew get their
#     addresses back.
#
# Needs root. ZR_BIN names the build's bin/ directory (ctest sets it).
. "$(dirname "$0")/dhcp_lib.sh"

[ -x "$ZR_BIN/ZRNat" ] || { echo "no $ZR_BIN/ZRNat" >&2; exit 1; }
dhcp_init
export ZR_SHM_NAME=/zr-e2e-kill-$$
export ZR_RESOLV_DIR=$E2E_DIR/resolv.d
mkdir -p "$ZR_RESOLV_DIR"
printf 'nameserver 198.51.100.53\n' >"$ZR_RESOLV_DIR/wan1.conf"
printf 'nameserver 203.0.113.53\n' >"$ZR_RESOLV_DIR/wan2.conf"
SERVER=198.18.0.10  # on both internets
dhcp_client_ns zr-dk1
dhcp_client_ns zr-dk2
dhcp_client_ns zr-dk3

# A service of the gateway host itself on its LAN address (as an SSH
# daemon would be), a web server and an iperf3 server behind both lines.
e2e_start hostsvc zr-gw "$PY" -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.1", 2222)); s.listen(16)
while True:
    c, _ = s.accept(); c.sendall(b"SSH-2.0-gateway\r\n"); c.close()
'
for line in 1 2; do
  e2e_start "web$line" "zr-inet$line" "$PY" -c '
import http.server, socketserver
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("%s %d\n" % self.client_address).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
class S(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
S(("198.18.0.10", 80), H).serve_forever()
'
  # One server per transfer: the first one's stream dies with the engine
  # and its server stays busy with it for a while.
  e2e_start "iperf$line" "zr-inet$line" iperf3 -s -B "$SERVER"
  e2e_start "iperfb$line" "zr-inet$line" iperf3 -s -B "$SERVER" -p 5202
done
e2e_wait_port zr-gw tcp 2222 5 || e2e_fail "the host's own service listens"

start_nat() {
  e2e_start zrnat zr-gw "$ZR_BIN/ZRNat" -d
}
translated() { ip netns exec zr-lan1 curl -s --max-time 2 "http://$SERVER/" | grep -Eq "^(198\.51\.100\.2|203\.0\.113\.2) 5[0-9]{4}\$"; }
host_service() { ip netns exec "$1" timeout 3 "$PY" -c '
import socket
print(socket.create_connection(("192.0.2.1", 2222), timeout=2).recv(64).decode().strip())' 2>/dev/null | grep -q "^SSH-2.0-gateway$"; }

dhcp_start_server || { dhcp_log; e2e_output landhcp; exit 1; }
start_nat
e2e_expect "ZRNat translates" e2e_wait 30 translated

# --- ZRNat killed during a transfer -------------------------------------
# iperf3 may wait forever on a stream whose engine died: bounded.
ip netns exec zr-lan1 timeout 25 iperf3 -c "$SERVER" -t 15 -J >"$E2E_DIR/iperf.json" 2>&1 &
IPERF_PID=$!
sleep 3
kill -KILL "$(e2e_pid zrnat)"
e2e_wait_exit zrnat 5 >/dev/null
e2e_log "ZRNat killed during the transfer"

e2e_expect "the gateway host's own service answers a LAN host" host_service zr-lan1
LEASE=$(dhcp_udhcpc zr-dk1 after-kill)
e2e_expect_match "$LEASE" "^192\.0\.2\.[0-9]+ 255\.255\.255\.0 192\.0\.2\.1 " "LanDhcp still serves a new LAN host"
e2e_expect "that host reaches the gateway's service too" host_service zr-dk1
# What the dead engine left in the raw table steps aside (--queue-bypass):
# the host's own traffic to both internets flows.
e2e_expect "the gateway itself still reaches both internets" \
  sh -c "ip netns exec zr-gw curl -s --max-time 3 http://$SERVER/ >/dev/null &&
         ip netns exec zr-gw ping -n -q -c 1 -W 2 203.0.113.1 >/dev/null"
if ip netns exec zr-gw iptables-save -t raw | grep -- "-j NFQUEUE" | grep -vq -- "--queue-bypass"; then
  e2e_fail "a queue rule without --queue-bypass is left: it would block traffic"
else
  e2e_pass "no rule of ours blocks traffic while no engine runs"
fi

killed_at=$SECONDS
start_nat
e2e_expect "a new ZRNat translates within 15 s" e2e_wait 15 translated
e2e_log "translation back after $((SECONDS - killed_at)) s"
wait "$IPERF_PID"
# The transfer's session died with the old engine: the new one does not
# know it, so the stream cannot go on.
e2e_expect "the old transfer's session is gone (iperf3 reports an error or a cut stream)" \
  "$PY" -c '
import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if "error" in r or r["end"]["sum_received"]["seconds"] < 12 else 1)' "$E2E_DIR/iperf.json" ||
  ! [ -s "$E2E_DIR/iperf.json" ]
e2e_expect "a new transfer works" sh -c "ip netns exec zr-lan1 timeout 20 iperf3 -c $SERVER -p 5202 -t 3 >/dev/null"

# --- LanDhcp killed and started again -----------------------------------
[ -x "$E2E_DIR/udhcpc.sh" ] || dhcp_write_scripts
# udhcpc stays and renews on SIGUSR1; its script records each lease.
cat >"$E2E_DIR/renew.sh" <<'EOS'
#!/bin/sh
case "$1" in
  bound|renew)
    ip addr replace "$ip/$subnet" dev "$interface"
    echo "$1 $ip" >>"$UDHCPC_OUT" ;;
esac
exit 0
EOS
chmod +x "$E2E_DIR/renew.sh"
UDHCPC_OUT=$E2E_DIR/renew-dk2.log ip netns exec zr-dk2 busybox udhcpc -i eth0 -f -t 5 -T 2 \
  -x hostname:renewer -s "$E2E_DIR/renew.sh" >"$E2E_DIR/udhcpc-dk2.out" 2>&1 &
echo $! >"$E2E_DIR/udhcpc-dk2.pid"
e2e_wait 20 grep -q "^bound " "$E2E_DIR/renew-dk2.log" || e2e_fail "the renewing client gets a lease"
FIRST=$(awk '/^bound/ { print $2; exit }' "$E2E_DIR/renew-dk2.log")
e2e_log "renewing client bound to $FIRST"

kill -KILL "$(e2e_pid landhcp)"
e2e_wait_exit landhcp 5 >/dev/null
e2e_start landhcp zr-gw "$ZR_BIN/LanDhcp" -d
e2e_wait_port zr-gw udp 67 10 || e2e_fail "LanDhcp listens again"
sleep 1
kill -USR1 "$(cat "$E2E_DIR/udhcpc-dk2.pid")"
e2e_expect "the renewing client is answered by the new LanDhcp" e2e_wait 20 grep -q "^renew " "$E2E_DIR/renew-dk2.log"
e2e_expect_eq "$(awk '/^renew/ { print $2; exit }' "$E2E_DIR/renew-dk2.log")" "$FIRST" "it keeps its address"
# Leases live in memory only: a new client meets the restarted server's
# probe, which skips the addresses that are still in use.
AGAIN=$(dhcp_udhcpc zr-dk3 after-restart | cut -d' ' -f1)
case "$AGAIN" in
  "" | "$FIRST" | "$(cut -d' ' -f1 <<<"$LEASE")") e2e_fail "a new client after the restart got '$AGAIN', an address in use or none" ;;
  *) e2e_pass "a new client after the restart gets a free address ($AGAIN)" ;;
esac

kill "$(cat "$E2E_DIR/udhcpc-dk2.pid")" 2>/dev/null
ip netns exec zr-gw "$ZR_BIN/ZRNat" -e >/dev/null 2>&1
e2e_wait_exit zrnat 10 >/dev/null
rm -f "/dev/shm$ZR_SHM_NAME"
e2e_finish
