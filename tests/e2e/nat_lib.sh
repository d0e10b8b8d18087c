# The NAT engine on the lab topology, for the nat_*.sh namespace tests.
# Source it after lib.sh:
#
#   . "$(dirname "$0")/lib.sh"
#   . "$(dirname "$0")/nat_lib.sh"
#   e2e_init
#   NAT_LINE_SELECTION=fill NAT_MTU1=1400 nat_start   # console files, zrlogd, ZRNat
#   nat_letter m                                      # a diagnostic letter's answer
#   nat_stop
#
# The configuration is written with zrctl from a JSON built from these
# variables (set before nat_start):
#   NAT_LINE_SELECTION  download | vpn | sessions | fill   (fill)
#   NAT_MTU1, NAT_MTU2  the lines' MTUs                    (1500)
#   NAT_DOWNLOAD_KBPS   both lines' declared kbit/s        (10000)
#   NAT_PORT_MAPPINGS   JSON array of port mappings        ([])
#   NAT_BINDING         JSON object of the IP-MAC binding  (off)
#   NAT_TCP_MS          TcpTime                            (120000)
#   NAT_ACCESS          JSON object of the "access" switches (URL filter off)
#   NAT_POLICY          more top-level keys of the configuration, e.g.
#                       '"userGroups": [...], "urlLists": [...],'   (none)
#   NAT_EXTRA_JSON      more top-level members, e.g. '"firewall": {...}' (none)
#   NAT_LAN_MAC, NAT_WAN1_MAC, NAT_WAN2_MAC  the MACs the configuration names
#                       (02:00:00:00:01:01, ...:02:01, ...:03:01; the firewall
#                       binds by them, so its tests give the interfaces' own)
#   NAT_WAN2_JSON       line 2's JSON object in place of wan2's, e.g. a
#                       dial-up line '{ "interface": "isp", "dialUp": true, ... }'
# Each line's DNS servers are its lab servers .53 and .54.
#
# Needs root; ZR_BIN names the build's bin/ directory (ctest sets it).

NAT_BIN=${ZR_BIN:-$E2E_LIB_DIR/../../build/release/bin}
NAT_PORT=963
NAT_LOG_PORT=1965
NAT_LOG=""
# The lab's fixed addresses.
LAN1=192.0.2.10
LAN2=192.0.2.11
GW_LAN=192.0.2.1
LINE1=198.51.100.2
LINE2=203.0.113.2
SERVER_BOTH=198.18.0.10   # on both internets
SERVER1=198.18.1.1        # reached over line 1 only
SERVER2=198.18.2.1        # reached over line 2 only
PY=/usr/bin/python3       # the system's, which has scapy

nat_require() {
  local t
  for t in "$NAT_BIN/ZRNat" "$NAT_BIN/zrlogd" "$NAT_BIN/zrctl"; do
    [ -x "$t" ] || { echo "no $t" >&2; exit 1; }
  done
}

nat_config_json() {
  # Defaults with braces and quotes are set apart: inside the here-document
  # a ${VAR:-default} would lose the quotes and end at the first brace.
  local binding='{ "enabled": false, "allowUnbound": true, "bindings": [] }'
  local mappings='[]'
  local access='{ "urlFilter": false, "dnsRule": true, "urlLog": false }'
  [ -n "${NAT_BINDING:-}" ] && binding=$NAT_BINDING
  [ -n "${NAT_PORT_MAPPINGS:-}" ] && mappings=$NAT_PORT_MAPPINGS
  [ -n "${NAT_ACCESS:-}" ] && access=$NAT_ACCESS
  local wan2='{ "interface": "wan2", "mac": "'"${NAT_WAN2_MAC:-02:00:00:00:03:01}"'", "downloadKbps": '"${NAT_DOWNLOAD_KBPS:-10000}"', "vpnKbps": 10000,
      "mtu": '"${NAT_MTU2:-1500}"', "address": "'"$LINE2"'", "mask": "255.255.255.0", "gateway": "203.0.113.1",
      "dns": ["203.0.113.53", "203.0.113.54"] }'
  [ -n "${NAT_WAN2_JSON:-}" ] && wan2=$NAT_WAN2_JSON
  cat <<JSON
{
  "services": { "natPort": $NAT_PORT, "logPort": $NAT_LOG_PORT },
  "natTimeouts": { "tcpMs": ${NAT_TCP_MS:-120000}, "udpMs": 60000, "icmpMs": 120000 },
  "lan": { "interface": "lan0", "address": "$GW_LAN", "mask": "255.255.255.0", "mac": "${NAT_LAN_MAC:-02:00:00:00:01:01}" },
  "wan": [
    { "interface": "wan1", "mac": "${NAT_WAN1_MAC:-02:00:00:00:02:01}", "downloadKbps": ${NAT_DOWNLOAD_KBPS:-10000}, "vpnKbps": 10000,
      "mtu": ${NAT_MTU1:-1500}, "address": "$LINE1", "mask": "255.255.255.0", "gateway": "198.51.100.1",
      "dns": ["198.51.100.53", "198.51.100.54"] },
    $wan2
  ],
  "lineSelection": "${NAT_LINE_SELECTION:-fill}",
  "portMappings": $mappings,
  "access": $access,
  ${NAT_POLICY:-}
  "ipMacBinding": $binding${NAT_EXTRA_JSON:+,
  $NAT_EXTRA_JSON}
}
JSON
}

# The console channel: "wait-running SECONDS" until the running frame, or
# "letter L" for the text answer of one diagnostic letter.
nat_console() {
  ip netns exec zr-gw "$PY" - "$NAT_PORT" "$@" <<'PY'
import socket, sys, time
port = int(sys.argv[1]); what = sys.argv[2]; arg = sys.argv[3]
deadline = time.time() + 30
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        break
    except OSError:
        if time.time() > deadline: sys.exit("no console channel")
        time.sleep(0.3)
s.settimeout(0.5)
data = b""
if what == "wait-running":
    end = time.time() + float(arg)
    while time.time() < end:
        try:
            chunk = s.recv(4096)
            if not chunk: break
            data += chunk
        except socket.timeout:
            pass
        if b"\xff\x00\x05\x02\x00\x00" in data:
            sys.exit(0)
    sys.exit("no running frame")
s.sendall(arg.encode())
end = time.time() + 3
while time.time() < end:
    try:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    except socket.timeout:
        if data: break
sys.stdout.write(data.replace(b"\xff\x00\x05\x02\x00\x00", b"").decode("utf-8", "replace"))
PY
}
nat_letter() { nat_console letter "$1"; }
# The session usage line of line N in the answer to "m" ("TCP占用:a/b,...").
nat_line_usage() {
  nat_letter m | awk -v n="$1" 'match($0, /^外网卡[0-9]/) { cur = substr($0, RSTART + RLENGTH - 1, 1) } /TCP占用/ && cur == n { gsub(/^ +/, ""); print; exit }'
}

nat_start() {
  nat_require
  export ZR_REGISTRY=$E2E_DIR/registry.reg
  export ZR_RUN_DIR=$E2E_DIR/run
  export ZR_SHM_NAME=/zr-e2e-nat-$$
  export ZR_RESOLV_DIR=$E2E_DIR/resolv.d
  export LANG=C
  mkdir -p "$ZR_RUN_DIR" "$ZR_RESOLV_DIR"
  printf 'nameserver 198.51.100.53\nnameserver 198.51.100.54\n' >"$ZR_RESOLV_DIR/wan1.conf"
  printf 'nameserver 203.0.113.53\nnameserver 203.0.113.54\n' >"$ZR_RESOLV_DIR/wan2.conf"
  nat_config_json >"$E2E_DIR/nat.json"
  "$NAT_BIN/zrctl" apply "$E2E_DIR/nat.json" --dir "$E2E_DIR/console" >"$E2E_DIR/zrctl.out" 2>&1 || {
    cat "$E2E_DIR/zrctl.out" >&2
    return 1
  }
  NAT_LOG=$E2E_DIR/zrlogd.log
  if ! e2e_running zrlogd; then
    e2e_start zrlogd zr-gw "$NAT_BIN/zrlogd" -p "$NAT_LOG_PORT" -o "$NAT_LOG"
    sleep 0.3
  fi
  e2e_start zrnat zr-gw "$NAT_BIN/ZRNat" -d
  if ! nat_console wait-running 60; then
    echo "ZRNat did not start its packet threads" >&2
    cat "$NAT_LOG" >&2 2>/dev/null
    e2e_output zrnat >&2
    return 1
  fi
}

# Stops the engine the way the service manager does ("ZRNat -e") and waits
# for it; fails when it had to be killed.
nat_stop() {
  ip netns exec zr-gw "$NAT_BIN/ZRNat" -e >/dev/null 2>&1
  e2e_wait_exit zrnat 15 >/dev/null
  local rc=$?
  rm -f "/dev/shm${ZR_SHM_NAME:-/none}"
  [ "$rc" != 124 ]
}

nat_running() { e2e_running zrnat; }

# A tiny HTTP server that answers every GET with "IP PORT SERVERPORT": the
# client address it saw and its own port (GET /size/N answers N bytes):
# nat_http NAME NAMESPACE ADDRESS PORT
# The server does not look its own name up: the standard one asks the
# namespace's resolver for it before it listens, and a LAN host's resolver
# is the gateway's relay, which may have no DNS server behind it.
nat_http() {
  e2e_start "$1" "$2" "$PY" -c '
import http.server, socketserver, sys
class S(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("%s %d %d\n" % (self.client_address + (self.server.server_address[1],))).encode()
        if self.path.startswith("/size/"):
            body = b"x" * int(self.path[6:])
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
S((sys.argv[1], int(sys.argv[2])), H).serve_forever()
' "$3" "$4"
  e2e_wait_port "$2" tcp "$4" 5
}

# What nat_http answered: nat_curl NAMESPACE URL
nat_curl() { ip netns exec "$1" curl -s --max-time 10 --retry 2 --retry-connrefused "$2"; }

# The TCP segments of a capture, checked one by one (scapy reads the file):
# nat_check_segments PCAP MAXLEN prints "segments N largest L bad B" and
# fails when there is none, when one is longer than MAXLEN bytes of IP, or
# when an IP or TCP checksum is wrong. A capture on a veth sees what the
# sender's interface put out; with its transmit checksum offload off the
# kernel cuts aggregates and finishes checksums there, as a NIC would on
# the wire.
nat_check_segments() {
  "$PY" - "$1" "$2" <<'PY'
import array, sys
from scapy.utils import RawPcapReader

def ones(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(array.array("H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s

count = largest = bad = 0
for frame, _ in RawPcapReader(sys.argv[1]):
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
        continue
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    total = int.from_bytes(ip[2:4], "big")
    if total > len(ip) or total < ihl + 20:
        bad += 1
        continue
    count += 1
    largest = max(largest, total)
    pseudo = ip[12:20] + bytes([0, 6]) + (total - ihl).to_bytes(2, "big")
    if ones(ip[:ihl]) != 0xFFFF or ones(pseudo + ip[ihl:total]) != 0xFFFF:
        bad += 1
print("segments %d largest %d bad %d" % (count, largest, bad))
sys.exit(0 if count and not bad and largest <= int(sys.argv[2]) else 1)
PY
}

# Is the source port one of the translated TCP ports?
nat_tcp_port() { [ "$1" -ge 50000 ] && [ "$1" -le 59999 ]; }

# nat_watch_console NAME: a console in the gateway that writes a line per
# status frame of the NAT ("running" / "stopped") to $E2E_DIR/NAME.log.
nat_watch_console() { e2e_start "$1" zr-gw "$PY" -u "$E2E_LIB_DIR/nat_status_watch.py" "$NAT_PORT"; }
