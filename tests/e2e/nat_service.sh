#!/bin/bash
# ZRNat as a program: one instance per machine, stopped from a second
# process with -e, and telling its console why it does not run.
. "$(dirname "$0")/lib.sh"
e2e_init

W=$E2E_DIR
export LANG=C ZR_REGISTRY=$W/registry.reg ZR_RUN_DIR=$W/run ZR_SHM_NAME=/zr-e2e-service-$$
mkdir -p "$ZR_RUN_DIR"
CONSOLE=$E2E_LIB_DIR/nat_console.py
nsx() { ip netns exec "$@"; }

# --- no console configuration: the engine stays up and says why ----------
e2e_start nat zr-gw "$ZR_BIN/ZRNat" -d
e2e_wait 5 e2e_port_open zr-gw tcp 963
e2e_expect "the control channel listens on 963" e2e_port_open zr-gw tcp 963
e2e_expect_eq "$(nsx zr-gw ss -lnt 'sport = :963' | tail -n +2 | awk '{print $4}')" "127.0.0.1:963" \
  "and on the loopback address only"
e2e_start console zr-gw python3 "$CONSOLE" 963 1000 60
heard() { e2e_wait "${2:-10}" grep -q -- "$1" "$E2E_DIR/console.log"; }
e2e_expect "the console hears the missing configuration (4000)" heard "^stopped RU Rozi ini file no found!.*(ErrCode=4000)$"

# --- the configuration, one fault at a time: each is reported ------------
INI=$W/console/ZRCtrl.ini
mkdir -p "$W/console"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n"inipath"="%s"\r\n' \
  'HKEY_LOCAL_MACHINE\SOFTWARE\Tarvex\FIREWALL\FIREWALLCTRL' "$INI" >"$ZR_REGISTRY"
lines() { for n in 1 2 3 4; do printf 'DownloadBankWidth%d=1000\nVpnBandwidth%d=0\nMtu%d=1500\n' $n $n $n; done; }
{ echo '[CtrSysinfo]'; echo 'LanAdpterDeviceName=lan0'; } >"$INI"
e2e_expect "per-line settings missing: 4002" heard "^stopped Adapter Error!(ErrCode=4002)$"
e2e_expect "the time-outs were recreated in the registry" grep -qi '"TcpTime"=dword:' "$ZR_REGISTRY"
{ echo '[CtrSysinfo]'; lines; echo 'LanAdpterDeviceName=wan1'; echo 'WanAdpterDeviceName=wan1'; } >"$INI"
e2e_expect "LAN and line on one interface: 4014" heard "^stopped Inside adapter can't same with outside adapter.(ErrCode=4014)$"
{ echo '[CtrSysinfo]'; lines; echo 'LanAdpterDeviceName=lan0'; echo 'WanAdpterDeviceName=wan1'; } >"$INI"
e2e_expect "no LAN address: 4011" heard "^stopped Specify inside ip not found.(ErrCode=4011)$"
{ echo '[CtrSysinfo]'; lines; echo 'LanAdpterDeviceName=lan0'; echo 'WanAdpterDeviceName=wan1'; echo 'LanIP=16908480'; } >"$INI"
e2e_expect "no LAN mask: 4012" heard "^stopped Specify sub mask not found.(ErrCode=4012)$"
{ echo '[CtrSysinfo]'; lines; echo 'LanAdpterDeviceName=lan9'; echo 'WanAdpterDeviceName=wan1'
  echo 'LanIP=16908480'; echo 'LanIPmask=16777215'; } >"$INI"
e2e_expect "a LAN interface that does not exist: 4001" heard "^stopped Donn't config Zedudera.$"
e2e_stop console

# --- a second instance refuses -------------------------------------------
out=$(nsx zr-gw timeout 10 "$ZR_BIN/ZRNat" -d 2>&1)
rc=$?
e2e_expect_match "$out" "This app instance has exists!" "a second instance says one exists"
e2e_expect "and ends by itself" test "$rc" != 124
e2e_expect "the first runs on" e2e_running nat

# --- -e stops the running one ---------------------------------------------
start=$(date +%s%N)
nsx zr-gw timeout 10 "$ZR_BIN/ZRNat" -e >/dev/null 2>&1
rc=$?
e2e_expect_eq "$rc" 101 "-e exits 101"
e2e_wait 3 bash -c "! kill -0 $(e2e_pid nat) 2>/dev/null"
stopped=$(date +%s%N)
e2e_expect "the running instance ended" bash -c "! kill -0 $(e2e_pid nat) 2>/dev/null"
e2e_expect "within a second" test $(((stopped - start) / 1000000)) -le 1500
e2e_wait_exit nat 2
rc=$?
e2e_expect "by itself" test "$rc" != 124

# --- and can start again at once (no stale lock or run flag) -------------
e2e_start nat zr-gw "$ZR_BIN/ZRNat" -d
e2e_wait 5 e2e_port_open zr-gw tcp 963
e2e_expect "a new instance starts after the stop" e2e_port_open zr-gw tcp 963
e2e_stop nat TERM 5
rc=$?
e2e_expect "SIGTERM ends it (no KILL needed)" test "$rc" != 137

e2e_finish
