#!/bin/bash
# LineDialSvc in the gateway namespace against the stand-in pppd
# (tests/dialer/standin/pppd), which makes tun links named as pppd names
# them: four slots dialled in order with the right credentials (never on a
# command line), connected and connecting entries left alone, a dropped line
# redialled with a new address, a failing one retried with its error line,
# AutoDial off, settings reread without Global\kdp, -e during a waiting dial,
# and bad input (a registry that does not parse, entry names that could
# escape the peers directory, a missing key file). About a minute.
. "$(dirname "$0")/lib.sh"

: "${ZR_SRC:=$(cd "$E2E_LIB_DIR/../.." && pwd)}"
for tool in LineDialSvc zrctl; do
  [ -x "$ZR_BIN/$tool" ] || { echo "no $ZR_BIN/$tool" >&2; exit 1; }
done
e2e_init
W=$E2E_DIR
PY=/usr/bin/python3  # the system's: starts at once

# Every pid the stand-in ran as: its daemons are no children of this script.
dial_cleanup() {
  local pid
  if [ -f "$W/standin/pids" ]; then
    while read -r pid; do
      grep -qs standin/pppd "/proc/$pid/cmdline" && kill -TERM "$pid" 2>/dev/null
    done <"$W/standin/pids"
    sleep 0.3
    while read -r pid; do
      grep -qs standin/pppd "/proc/$pid/cmdline" && kill -KILL "$pid" 2>/dev/null
    done <"$W/standin/pids"
  fi
  e2e_cleanup
}
trap dial_cleanup EXIT

export ZR_REGISTRY=$W/registry.reg ZR_RUN_DIR=$W/run ZR_DIAL_KEY_FILE=$W/dial.key
export ZR_PPPD=$ZR_SRC/tests/dialer/standin/pppd ZR_PPP_PEERS=$W/peers ZR_PPP_RUN_DIR=$W/pppd-run
export ZR_STANDIN_DIR=$W/standin LANG=C
mkdir -p "$W/run" "$W/peers" "$W/pppd-run" "$W/standin"
(umask 077 && echo 'k3yText!' >"$ZR_DIAL_KEY_FILE")

PW1='Pw-1 with spaces'
PW2='p@ss"w0rd\!'
for n in isp1 isp2 isp4 isp5; do echo noauth >"$W/peers/$n"; done
printf 'noauth\nuser "saved3"\npassword "saved-pw3"\n' >"$W/peers/isp3"
scenario() { local n=$1; shift; printf '%s\n' "$@" >"$W/standin/$n.scenario"; }
scenario isp1 "user alice" "password $PW1" "delay 1" "local 198.19.1.2" "remote 198.19.1.1" "peer_netns zr-inet2"
scenario isp2 "user bob" "password $PW2" "local 198.19.2.2,198.19.2.3" "remote 198.19.2.1"
scenario isp3 "user saved3" "password saved-pw3" "local 198.19.3.2" "remote 198.19.3.1"

# The registry through zrctl, from the sample with a dialer section.
config() {  # autoDial entries-json [zrctl environment...]
  local auto=$1 entries=$2
  shift 2
  sed '$d' "$ZR_SRC/config/sample.json" >"$W/config.json"
  printf ', "dialer": { "autoDial": %s, "entries": %s }\n}\n' "$auto" "$entries" >>"$W/config.json"
  env "$@" "$ZR_BIN/zrctl" apply "$W/config.json" --dir "$W/console" >"$W/zrctl.out" 2>&1 ||
    { cat "$W/zrctl.out"; return 1; }
}
json_str() { "$PY" -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
ENTRIES3='[{"name":"isp1","user":"alice","password":'$(json_str "$PW1")'},
           {"name":"isp2","user":"bob","password":'$(json_str "$PW2")'},
           {"name":"isp3"}]'
config true "$ENTRIES3" || exit 1

calls() { [ -f "$W/standin/$1.calls" ] && wc -l <"$W/standin/$1.calls" || echo 0; }
field() {  # entry call-index key
  "$PY" -c 'import json,sys; print(json.dumps(json.loads(open(sys.argv[1]).read().splitlines()[int(sys.argv[2])])[sys.argv[3]]))' \
    "$W/standin/$1.calls" "$2" "$3"
}
up_count() { cat "$W"/standin/*.up 2>/dev/null | wc -l; }
# For e2e_wait, which runs its command again and again: counted each time.
lines_up() { [ "$(up_count)" -ge "$1" ]; }
calls_are() { [ "$(calls "$1")" "$2" "$3" ]; }
no_secret() {
  local s
  for s in "$PW1" "$PW2" saved-pw3; do
    grep -rqF --exclude='*.scenario' -- "$s" "$W/ps.txt" "$W/standin" "$W/dialer.log" && return 1
  done
  return 0
}
gw() { ip netns exec zr-gw "$@"; }
start_dialer() { e2e_start dialer zr-gw "$ZR_BIN/LineDialSvc" -d; }
linkpid() { head -1 "$W/pppd-run/ppp-$1.pid" 2>/dev/null; }

# ---- four slots, one pass ----------------------------------------------
e2e_log "four slots: isp1, isp2 with credentials, isp3 with the saved ones, one empty"
start_dialer
# While isp1's dial waits (1 s), look at every command line on the machine.
for i in $(seq 1 40); do ps -eo args >>"$W/ps.txt"; sleep 0.1; done
e2e_expect "the three lines come up" e2e_wait 15 lines_up 3
e2e_expect_eq "$(tr '\n' ' ' <"$W/standin/order")" "isp1 isp2 isp3 " "dialled once each in slot order"
for n in isp1 isp2 isp3; do
  e2e_expect_eq "$(field $n 0 user_ok) $(field $n 0 password_ok)" "true true" "$n: the peer accepted user and password"
done
e2e_expect_eq "$(field isp1 0 password_from) $(field isp2 0 password_from)" '"passwordfd" "passwordfd"' \
  "stored passwords reach pppd on the passwordfd descriptor"
e2e_expect_eq "$(field isp3 0 user_from)" '"options of peer"' "isp3 dialled with the peer file's saved credentials"
e2e_expect_eq "$(field isp1 0 argv)" \
  "[\"$ZR_PPPD\", \"call\", \"isp1\", \"linkname\", \"isp1\", \"updetach\", \"file\", \"/proc/self/fd/3\", \"plugin\", \"passwordfd.so\", \"passwordfd\", \"4\"]" \
  "pppd's argument vector"
e2e_expect "the ps samples saw the stand-in at work" grep -q "standin/pppd call isp1" "$W/ps.txt"
e2e_expect "no password in any command line, record or log" no_secret
e2e_expect_eq "$(grep -c 'success!' "$W/dialer.log")" 3 "three success lines"
e2e_expect "ppp0-2 up with the peer's addresses" bash -c \
  "ip -n zr-gw -4 -o addr show | grep -q '198.19.1.2 peer 198.19.1.1' && ip -n zr-gw -4 -o addr show | grep -q '198.19.3.2 peer 198.19.3.1'"
e2e_expect "the link carries packets both ways (ping to the far end in zr-inet2)" gw ping -c 2 -W 2 -q 198.19.1.1

# ---- left alone, dropped, connecting, failing ---------------------------
e2e_log "connected and connecting entries are left alone"
# A pppd still negotiating for isp4, started by someone else.
scenario isp4 "outcome hang"
gw "$ZR_PPPD" call isp4 linkname isp4 nodetach &
e2e_wait 5 test -s "$W/pppd-run/ppp-isp4.pid"
config true "${ENTRIES3%]*}, {\"name\":\"isp4\"}]" || exit 1
sleep 5
e2e_expect_eq "$(calls isp1) $(calls isp2) $(calls isp3) $(calls isp4)" "1 1 1 1" "nobody dialled again"

e2e_log "a dropped line is redialled and may get a new address; a failing one is retried"
kill -USR1 "$(linkpid isp2)"  # the peer hangs up
scenario isp4 "outcome fail" "exit 8"
kill -TERM "$(linkpid isp4)"
e2e_expect "isp2 redialled" e2e_wait 8 calls_are isp2 = 2
e2e_expect "isp2 back with the pool's next address" e2e_wait 5 grep -q "198.19.2.3" "$W/standin/isp2.up"
e2e_expect "isp4 tried again after a failure" e2e_wait 10 calls_are isp4 -ge 3
e2e_expect "its error line" grep -q "dial \[isp4\] err:the connect script failed Error=8" "$W/dialer.log"
gap=$("$PY" -c 'import json,sys; t=[json.loads(l)["time"] for l in open(sys.argv[1])]; print("%.1f" % (t[2]-t[1]))' \
  "$W/standin/isp4.calls")
e2e_expect "retries at least 2.5 s apart (got ${gap} s)" "$PY" -c "import sys; sys.exit(0 if $gap >= 2.5 else 1)"

# ---- AutoDial off; settings reread every 2 s without Global\kdp ----------
e2e_log "AutoDial off: nothing is dialled; the next setting is read without Global\\kdp"
config false "$ENTRIES3" || exit 1
kill -USR1 "$(linkpid isp1)"
sleep 5
e2e_expect_eq "$(calls isp1)" 1 "isp1 dropped and not redialled with AutoDial off"
# zrctl with another run directory cannot find Global\kdp: only the
# 2-second rereading can bring the change in.
config true "$ENTRIES3" ZR_RUN_DIR="$W/elsewhere" || exit 1
e2e_expect "isp1 redialled once AutoDial is on again" e2e_wait 8 calls_are isp1 = 2

# ---- -e while a dial waits ------------------------------------------------
e2e_log "LineDialSvc -e while a dial waits"
scenario isp5 "outcome hang"
config true '[{"name":"isp5"}]' || exit 1
e2e_wait 8 test -s "$W/pppd-run/ppp-isp5.pid"
attempt=$(linkpid isp5)
t0=$(date +%s%N)
gw "$ZR_BIN/LineDialSvc" -e
rc=$?
e2e_wait_exit dialer 5
t1=$(date +%s%N)
ms=$(((t1 - t0) / 1000000))
e2e_expect_eq "$rc" 101 "-e exits 101"
e2e_expect "the dialer ended within a second (${ms} ms)" test "$ms" -lt 1000
e2e_expect "the waiting attempt was ended and its link file removed" \
  bash -c "! kill -0 $attempt 2>/dev/null && test ! -e '$W/pppd-run/ppp-isp5.pid'"
e2e_expect "the working lines stay up after the dialer has ended" \
  bash -c "kill -0 $(linkpid isp1) && kill -0 $(linkpid isp2) && kill -0 $(linkpid isp3)"
e2e_expect_match "$(e2e_output dialer)" "dial \[isp5\] err:the dial was given up" "the given-up dial's line"

# ---- bad input -------------------------------------------------------------
e2e_log "bad input: a registry that does not parse, names that escape, no key file"
cp "$ZR_REGISTRY" "$W/good.reg"
before=$(wc -l <"$W/standin/order")
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDial\n"AutoDial"=dword:00000001\n' \
  >"$ZR_REGISTRY"
start_dialer
sleep 3
e2e_expect "a registry that does not parse: a notice, the dialer runs on" e2e_running dialer
e2e_expect_match "$(e2e_output dialer)" "Error: 打开注册表项 Software.Tarvex.LineAutoDial 失败" "the registry notice"
cat >"$ZR_REGISTRY" <<'EOF'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Tarvex\LineAutoDial]
"AutoDial"=dword:00000001
"dial0"="../../etc/passwd"
"dial1"="isp 6"
"dial2"="-d"
"dial3"=""
EOF
sleep 3
e2e_expect_match "$(e2e_output dialer)" 'dial0 names the entry "../../etc/passwd", which cannot be' "a name with .. and / is refused"
e2e_expect_match "$(e2e_output dialer)" 'dial2 names the entry "-d"' "an option-like name is refused"
e2e_expect_eq "$(wc -l <"$W/standin/order")" "$before" "nothing dialled"
# The good registry again, isp1 dropped, and the key file gone: isp1 (stored
# credentials) waits, isp3 (saved credentials) is dialled.
cp "$W/good.reg" "$ZR_REGISTRY"
config true "$ENTRIES3" || exit 1
mv "$ZR_DIAL_KEY_FILE" "$W/dial.key.away"
kill -USR1 "$(linkpid isp1)"
kill -USR1 "$(linkpid isp3)"
e2e_expect "isp3 redialled without the key" e2e_wait 8 calls_are isp3 = 2
e2e_expect_eq "$(calls isp1)" 2 "isp1 not dialled without the key"
e2e_expect_match "$(e2e_output dialer)" "the credentials of isp1 cannot be deciphered" "the key notice"
e2e_expect "the dialer survived it all" e2e_running dialer
e2e_stop dialer

e2e_finish
