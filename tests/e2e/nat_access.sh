#!/bin/bash
# The user groups through ZRNat with real clients. Group A holds LAN host 1
# (192.0.2.10); the last group, without rules, is everyone else's (host 2).
#   - service rules: A refuses "mail" (TCP 25) all week and "web" (TCP 80)
#     under a schedule with no half hour in it: host 1 reaches 80 but not
#     25 (the server sees no SYN), host 2 both; the web rule's schedule is
#     then set to the whole week, the policy reloaded (console command 3)
#     without a thread restart, and host 1's TCP 80 is refused;
#   - URL rules: A refuses "blocked.test" and "*.wild.test" (curl with a
#     Host header against a web server beyond line 1): host 1 gets no
#     answer and the server no request, its session is freed; ok.test and
#     an HTTP/1.0 request pass; host 2 passes everywhere;
#   - the day's URL log in $ZR_LOG_DIR/UrlLog/: header once, one line per
#     verdict, none for an unlogged ending; with reports on, one 224-byte
#     datagram per verdict on the report port;
#   - the traffic report (command 8, zrctl nat traffic) during an iperf3
#     upload from host 1: host 1 with a non-zero rate;
#   - a version-1 "FwUserDefine.Dat" is read and rewritten as version 2.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/nat_lib.sh"
e2e_init

REPORT_PORT=1961
export ZR_LOG_DIR=$E2E_DIR/log
mkdir -p "$ZR_LOG_DIR/UrlLog"

# A web server that writes "HOST PATH VERSION" for every request it gets.
e2e_start web zr-inet1 "$PY" -c '
import http.server, socketserver, sys
log = open(sys.argv[3], "a", buffering=1)
class S(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        log.write("%s %s %s %s\n" % (self.client_address[0], self.headers.get("Host"), self.path, self.request_version))
        body = b"hello\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
S((sys.argv[1], int(sys.argv[2])), H).serve_forever()
' "$SERVER1" 80 "$E2E_DIR/requests.log"
# A mail server that takes connections and says nothing.
e2e_start smtp zr-inet1 "$PY" -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 25)); s.listen(16)
while True:
    c, a = s.accept(); print("accepted", a[0], flush=True); c.close()
' "$SERVER1"
e2e_start iperf zr-inet1 iperf3 -s -B "$SERVER1"
e2e_start syn25 zr-inet1 tcpdump -nn -l -i eth0 "tcp dst port 25 and tcp[tcpflags] & tcp-syn != 0"
for p in 80 25 5201; do e2e_wait_port zr-inet1 tcp "$p" 5 || e2e_fail "server on $p"; done
e2e_wait 5 grep -q "^listening on" "$E2E_DIR/syn25.log" || true

policy_json() {  # the schedule of A's web rule
  cat <<JSON
  "serviceSets": [
    { "name": "mail", "services": [ { "name": "smtp", "protocol": "tcp", "addresses": "any", "ports": 25 } ] },
    { "name": "web", "services": [ { "name": "http", "protocol": "tcp", "addresses": "any", "ports": 80 } ] } ],
  "schedules": [
    { "name": "all week", "week": { "mon": ["00:00-24:00"], "tue": ["00:00-24:00"], "wed": ["00:00-24:00"],
        "thu": ["00:00-24:00"], "fri": ["00:00-24:00"], "sat": ["00:00-24:00"], "sun": ["00:00-24:00"] } },
    { "name": "never", "week": {} } ],
  "userGroups": [
    { "name": "A", "ranges": ["$LAN1"], "urlDefault": "allow", "serviceDefault": "allow",
      "serviceRules": [ { "set": "mail", "action": "block", "schedule": "all week" },
                        { "set": "web", "action": "block", "schedule": "$1" } ],
      "urlRules": [ { "list": "blocked", "action": "block", "schedule": "all week" },
                    { "list": "wild", "action": "block", "schedule": "all week" } ] },
    { "name": "everyone", "urlDefault": "allow", "serviceDefault": "allow" } ],
  "webPorts": [ { "port": 80, "name": "http" } ],
  "urlLists": [ { "name": "blocked", "patterns": ["blocked.test"] },
                { "name": "wild", "patterns": ["*.wild.test"] } ],
JSON
}
export NAT_ACCESS='{ "urlFilter": true, "dnsRule": true, "urlLog": true, "urlLogDays": 7, "urlLogSkipEndings": ["gif"] }'
export NAT_LINE_SELECTION=fill
NAT_POLICY=$(policy_json never) nat_start || { e2e_fail "ZRNat start"; e2e_finish; }

# connects NAMESPACE PORT [LOCALPORT]: a TCP connection to the server
# comes up within 3 s.
connects() {
  ip netns exec "$1" "$PY" - "$SERVER1" "$2" "${3:-0}" <<'PY'
import socket, sys
s = socket.socket(); s.settimeout(3)
s.bind(("", int(sys.argv[3])))
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
except OSError as e:
    sys.exit(str(e))
PY
}
syns25() { grep -c " > $SERVER1.25: Flags \[S\]" "$E2E_DIR/syn25.log"; }

# --- service rules ---------------------------------------------------------
if connects zr-lan1 25 2>/dev/null; then e2e_fail "host 1 opened TCP 25"; else e2e_pass "host 1 cannot open TCP 25"; fi
e2e_expect_eq "$(syns25)" 0 "the mail server saw no SYN from host 1"
e2e_expect "host 1 opens TCP 80 (its rule's schedule is not active)" connects zr-lan1 80
e2e_expect "host 2 opens TCP 25" connects zr-lan2 25
e2e_expect "host 2 opens TCP 80" connects zr-lan2 80
syn25_seen() { [ "$(syns25)" -ge 1 ]; }
e2e_wait 3 syn25_seen || true
if [ "$(syns25)" -ge 1 ]; then e2e_pass "the mail server saw host 2's SYN"; else e2e_fail "no SYN of host 2 on the wire"; fi

# --- URL rules, log and reports -------------------------------------------
e2e_start reports zr-gw "$PY" -c '
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
out = open(sys.argv[2], "a", buffering=1)
while True:
    d = s.recv(4096)
    kind = struct.unpack_from("<H", d, 4)[0] if len(d) >= 6 else 0
    url = d[24:].split(b"\0")[0].decode("latin-1") if len(d) >= 24 else ""
    host = ".".join(str(b) for b in d[8:12][::-1]) if len(d) >= 12 else ""
    out.write("%d %04x %s %d %s\n" % (len(d), kind, host, d[12] if len(d) > 12 else -1, url))
' "$REPORT_PORT" "$E2E_DIR/reports.txt"
e2e_wait_port zr-gw udp "$REPORT_PORT" 5 || e2e_fail "report listener"
e2e_expect "zrctl nat url-report on" ip netns exec zr-gw "$NAT_BIN/zrctl" nat url-report on --port "$NAT_PORT"

# url NAMESPACE HOST [PATH] [CURL OPTIONS...]: the server's answer, or
# nothing within 3 s (no retries: a refused request is not sent again).
url() {
  local ns=$1 host=$2 path=${3:-/}
  shift 3 2>/dev/null || shift $#
  ip netns exec "$ns" curl -s --max-time 3 -H "Host: $host" "$@" "http://$SERVER1$path"
}
served() { grep -c " $1 " "$E2E_DIR/requests.log" 2>/dev/null; }

out=$(url zr-lan1 blocked.test / --local-port 41001)
e2e_expect_eq "$out" "" "host 1: no answer for blocked.test"
sessions=$(nat_letter q)
if grep -q "^192\.0\.2\.10 41001 " <<<"$sessions"; then e2e_fail "the refused request's session is still there"
else e2e_pass "the refused request's session was freed (letter q)"; fi
e2e_expect_eq "$(url zr-lan1 x.wild.test / --local-port 41002)" "" "host 1: no answer for x.wild.test"
e2e_expect_eq "$(served blocked.test)$(served x.wild.test)" "00" "the server got no request for blocked.test or x.wild.test"
e2e_expect_eq "$(url zr-lan1 ok.test /)" "hello" "host 1: ok.test passes"
e2e_expect_eq "$(url zr-lan1 ok.test /logo.gif)" "hello" "host 1: ok.test/logo.gif passes"
e2e_expect_eq "$(url zr-lan1 blocked.test /old -0)" "hello" "host 1: an HTTP/1.0 request for blocked.test passes"
e2e_expect_eq "$(url zr-lan2 blocked.test /)" "hello" "host 2: blocked.test passes"
e2e_expect_eq "$(url zr-lan2 x.wild.test /)" "hello" "host 2: x.wild.test passes"

logfile=$ZR_LOG_DIR/UrlLog/UrlLog$(ip netns exec zr-gw date +%Y-%-m-%-d).txt
if [ -f "$logfile" ]; then
  e2e_pass "the day's URL log is $(basename "$logfile")"
  log=$(tr -d '\r' <"$logfile")
  e2e_expect_eq "$(grep -c $'^Action\tTime\t\tLanIP\t\tURL$' <<<"$log")" 1 "URL log: the header once"
  e2e_expect_eq "$(grep -c $'^Reject:\t' <<<"$log")" 2 "URL log: one Reject line per refused request"
  e2e_expect_match "$log" $'^Reject:\t[0-9]{2}:[0-9]{2}:[0-9]{2}\t192\\.0\\.2\\.10\tblocked\\.test/$' "URL log: host 1's blocked.test"
  e2e_expect_match "$log" $'^Reject:\t[0-9:]{8}\t192\\.0\\.2\\.10\tx\\.wild\\.test/$' "URL log: host 1's x.wild.test"
  e2e_expect_match "$log" $'^Pass:\t[0-9:]{8}\t192\\.0\\.2\\.10\tok\\.test/$' "URL log: host 1's ok.test"
  e2e_expect_match "$log" $'^Pass:\t[0-9:]{8}\t192\\.0\\.2\\.11\tblocked\\.test/$' "URL log: host 2's blocked.test"
  e2e_expect_eq "$(grep -c 'logo.gif' <<<"$log")" 0 "URL log: no line for an unlogged ending"
  e2e_expect_eq "$(wc -l <<<"$log")" 6 "URL log: the header and five verdicts (HTTP/1.0 is not judged)"
else
  e2e_fail "no URL log $logfile: $(ls "$ZR_LOG_DIR/UrlLog")"
fi
six_reports() { [ "$(wc -l <"$E2E_DIR/reports.txt")" -ge 6 ]; }
e2e_wait 2 six_reports || true
reports=$(cat "$E2E_DIR/reports.txt")
e2e_expect_eq "$(wc -l <<<"$reports")" 6 "reports: one datagram per verdict (the unlogged ending too)"
e2e_expect_eq "$(grep -vc '^224 f1f2 ' <<<"$reports")" 0 "reports: every one a 224-byte URL record"
e2e_expect_match "$reports" '^224 f1f2 192\.0\.2\.10 0 blocked\.test/$' "reports: host 1's refused blocked.test"
e2e_expect_match "$reports" '^224 f1f2 192\.0\.2\.10 1 ok\.test/logo\.gif$' "reports: host 1's ok.test/logo.gif"
e2e_expect_match "$reports" '^224 f1f2 192\.0\.2\.11 1 x\.wild\.test/$' "reports: host 2's x.wild.test"
ip netns exec zr-gw "$NAT_BIN/zrctl" nat url-report off --port "$NAT_PORT" >/dev/null
e2e_stop reports

# --- reload: the web rule in force all week --------------------------------
NAT_POLICY=$(policy_json "all week") nat_config_json >"$E2E_DIR/nat.json"
e2e_expect "zrctl apply with the changed schedule" "$NAT_BIN/zrctl" apply "$E2E_DIR/nat.json" --dir "$E2E_DIR/console"
e2e_expect "zrctl nat reload-policy" ip netns exec zr-gw "$NAT_BIN/zrctl" nat reload-policy --port "$NAT_PORT"
if connects zr-lan1 80 2>/dev/null; then e2e_fail "host 1 still opens TCP 80 after the reload"; else e2e_pass "after the reload host 1 cannot open TCP 80"; fi
e2e_expect "host 2 still opens TCP 80" connects zr-lan2 80
e2e_expect_eq "$(grep -c 'NAT thread start' "$NAT_LOG")/$(grep -c 'handle thread end' "$NAT_LOG")" 1/0 \
  "the packet threads were not restarted"

# --- traffic report during an upload from host 1 --------------------------
ip netns exec zr-lan1 iperf3 -c "$SERVER1" -t 8 -b 20M >"$E2E_DIR/iperf.out" 2>&1 &
iperf_pid=$!
sleep 4
traffic=$(ip netns exec zr-gw "$NAT_BIN/zrctl" nat traffic --port "$NAT_PORT" --report-port "$REPORT_PORT" 2>&1)
wait "$iperf_pid"
echo "$traffic" | sed 's/^/    /'
if grep -Eq '^192\.0\.2\.10  up [1-9][0-9]* B/s' <<<"$traffic"; then
  e2e_pass "traffic report: begin, host 1 with a non-zero upload rate, end"
else
  e2e_fail "traffic report without host 1's upload: $traffic"
fi

# --- a version-1 user file ---------------------------------------------------
userfile=$E2E_DIR/console/FwUserDefine.Dat
"$PY" - "$userfile" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
assert struct.unpack_from("<I", b)[0] == 0x26581950
v1 = struct.pack("<I", 0x26581949) + b[4:12] + b[16:]
open(sys.argv[1], "wb").write(v1)
PY
v1size=$(stat -c %s "$userfile")
e2e_expect "zrctl nat reload-policy (version-1 file)" ip netns exec zr-gw "$NAT_BIN/zrctl" nat reload-policy --port "$NAT_PORT"
e2e_expect_eq "$(stat -c %s "$userfile")" $((v1size + 4)) "the version-1 file was rewritten 4 bytes longer"
e2e_expect_eq "$(od -An -tx4 -N4 "$userfile" | tr -d ' ')" 26581950 "with the version-2 signature"
if connects zr-lan1 25 2>/dev/null; then e2e_fail "host 1 opened TCP 25 under the rewritten file"; else e2e_pass "its groups still apply"; fi

e2e_expect "ZRNat stops on -e" nat_stop
e2e_finish
