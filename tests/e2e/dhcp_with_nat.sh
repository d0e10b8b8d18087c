#!/bin/bash
# LanDhcp and ZRNat together on the lab topology: a LAN host without an
# address gets one from LanDhcp (with the gateway as its router) and then
# reaches the server 198.18.0.10 on the WAN side through ZRNat, by ICMP and
# by TCP.
. "$(dirname "$0")/dhcp_lib.sh"

[ -x "$ZR_BIN/ZRNat" ] || { echo "no $ZR_BIN/ZRNat" >&2; exit 1; }
dhcp_init
export ZR_SHM_NAME=/zr-e2e-dhcp-nat-$$
export ZR_RESOLV_DIR=$E2E_DIR/resolv.d
mkdir -p "$ZR_RESOLV_DIR"
printf 'nameserver 198.51.100.53\n' >"$ZR_RESOLV_DIR/wan1.conf"
printf 'nameserver 203.0.113.53\n' >"$ZR_RESOLV_DIR/wan2.conf"
dhcp_client_ns zr-dnat

dhcp_start_server || { dhcp_log; e2e_output landhcp; exit 1; }
e2e_start zrnat zr-gw "$ZR_BIN/ZRNat" -d
# 198.18.0.10 stands behind both lines; each answers with the address the
# connection came from.
WEB='
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.10", 8080)); s.listen(5); s.settimeout(1)
end = time.time() + 200
while time.time() < end:
    try:
        c, peer = s.accept()
    except socket.timeout:
        continue
    c.sendall(("hello %s\n" % peer[0]).encode()); c.close()
'
for line in 1 2; do
  e2e_start "web$line" "zr-inet$line" "$PY" -c "$WEB"
  e2e_wait_port "zr-inet$line" tcp 8080 5 || { e2e_output "web$line"; exit 1; }
done

LEASE=$(dhcp_udhcpc zr-dnat nat-host)
e2e_expect_match "$LEASE" "^192\.0\.2\.1[0-9][0-9] 255\.255\.255\.0 192\.0\.2\.1 " "the LAN host gets an address and its router"
e2e_expect "the default route goes through the gateway" \
  sh -c "ip netns exec zr-dnat ip route show default | grep -q 'via 192.0.2.1'"
e2e_expect "ZRNat keeps running" e2e_running zrnat
e2e_expect "ping reaches the WAN side through ZRNat" e2e_wait 30 ip netns exec zr-dnat ping -n -q -c 1 -W 1 198.18.0.10
GOT=$(ip netns exec zr-dnat timeout 10 "$PY" -c '
import socket
s = socket.create_connection(("198.18.0.10", 8080), timeout=5)
print(s.recv(100).decode().strip())' 2>&1)
e2e_expect_match "$GOT" "^hello (198\.51\.100\.2|203\.0\.113\.2)$" "TCP reaches the WAN server, translated to a line's address"
ip netns exec zr-gw "$ZR_BIN/ZRNat" -e >/dev/null 2>&1
e2e_wait_exit zrnat 10
rm -f "/dev/shm$ZR_SHM_NAME"
e2e_finish
