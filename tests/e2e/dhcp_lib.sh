# Helpers of the DHCP namespace tests, on top of lib.sh and the lab topology:
# LAN client namespaces hung on the LAN switch, the gateway's console files
# through zrctl, LanDhcp and the log collector in zr-gw, and the two real
# clients (ISC dhclient and busybox udhcpc) with scripts that record what
# they were given.
#
#   . "$(dirname "$0")/dhcp_lib.sh"
#   dhcp_init [CONFIG.json]        # topology, console files, registry
#   dhcp_client_ns zr-dc1 [MAC]    # a LAN namespace without an address
#   dhcp_start_server              # zrlogd and LanDhcp -d in zr-gw
#   dhcp_udhcpc zr-dc1 NAME        # "ip mask router dns" or failure
#   dhcp_dhclient zr-dc1           # the same with dhclient (it stays, for -r)
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DHCP_NAMESPACES=()
PY=/usr/bin/python3  # the system's, which has scapy

dhcp_cleanup() {
  local f n
  for f in "$E2E_DIR"/dhclient-*.pid; do
    [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null
  done
  for n in "${DHCP_NAMESPACES[@]}"; do
    ip netns del "$n" 2>/dev/null
    rm -rf "/etc/netns/$n"
  done
  e2e_cleanup
}

: "${ZR_SRC:=$(cd "$E2E_LIB_DIR/../.." && pwd)}"

dhcp_init() {
  local config=${1:-$ZR_SRC/config/sample.json}
  for tool in LanDhcp zrctl zrlogd; do
    [ -x "$ZR_BIN/$tool" ] || { echo "no $ZR_BIN/$tool" >&2; exit 1; }
  done
  e2e_init
  trap dhcp_cleanup EXIT
  export ZR_REGISTRY=$E2E_DIR/registry.reg
  export ZR_RUN_DIR=$E2E_DIR/run
  export LANG=C
  mkdir -p "$ZR_RUN_DIR"
  "$ZR_BIN/zrctl" apply "$config" --dir "$E2E_DIR/console" >"$E2E_DIR/apply.out" 2>&1 ||
    { cat "$E2E_DIR/apply.out"; exit 1; }
}

# dhcp_client_ns NAME [MAC]: a namespace whose eth0 hangs on the LAN switch.
dhcp_client_ns() {
  local name=$1 mac=${2:-} port
  port=p${name#zr-}
  ip netns add "$name"
  DHCP_NAMESPACES+=("$name")
  ip netns exec "$name" ip link set lo up
  ip link add eth0 netns "$name" type veth peer name "$port" netns zr-lan
  [ -n "$mac" ] && ip netns exec "$name" ip link set eth0 address "$mac"
  ip netns exec zr-lan ip link set "$port" master br0
  ip netns exec zr-lan ip link set "$port" up
  ip netns exec "$name" ip link set eth0 up
  ip netns exec "$name" ethtool -K eth0 tx off rx off tso off gso off gro off >/dev/null 2>&1 || true
  mkdir -p "/etc/netns/$name"
  echo "nameserver 192.0.2.1" >"/etc/netns/$name/resolv.conf"
}

dhcp_mac() { ip netns exec "$1" cat /sys/class/net/eth0/address; }

dhcp_start_server() {
  e2e_start zrlogd zr-gw "$ZR_BIN/zrlogd" -p 1965 -o "$E2E_DIR/dhcp.log"
  # LanDhcp's first lines are lost unless the collector already listens.
  e2e_wait_port zr-gw udp 1965 10 || { echo "zrlogd does not listen:"; e2e_output zrlogd; return 1; }
  e2e_start landhcp zr-gw "$ZR_BIN/LanDhcp" -d
  e2e_wait_port zr-gw udp 67 10 && e2e_wait_port zr-gw tcp 1966 10
}

dhcp_log() { cat "$E2E_DIR/dhcp.log" 2>/dev/null; }

# The scripts the clients run: they record what the lease carried and put
# the address on the interface.
dhcp_write_scripts() {
  cat >"$E2E_DIR/udhcpc.sh" <<'EOS'
#!/bin/sh
[ "$1" = bound ] || exit 0
ip addr add "$ip/$subnet" dev "$interface"
[ -n "$router" ] && ip route replace default via "${router%% *}"
echo "$ip $subnet $router $dns" >"$UDHCPC_OUT"
EOS
  chmod +x "$E2E_DIR/udhcpc.sh"
}

# dhclient gives its script only the lease's variables, so each namespace
# has a script of its own that knows where to write.
dhcp_dhclient_script() {
  local script=$E2E_DIR/dhclient-$1.sh
  cat >"$script" <<EOS
#!/bin/sh
case "\$reason" in
  BOUND|REBOOT)
    ip addr add "\$new_ip_address/\$new_subnet_mask" dev "\$interface"
    echo "\$new_ip_address \$new_subnet_mask \$new_routers \$new_domain_name_servers" >"$E2E_DIR/dhclient-$1.lease" ;;
esac
exit 0
EOS
  chmod +x "$script"
}

# dhcp_udhcpc NAMESPACE HOSTNAME: one lease, then udhcpc ends.
dhcp_udhcpc() {
  [ -x "$E2E_DIR/udhcpc.sh" ] || dhcp_write_scripts
  local out=$E2E_DIR/udhcpc-$1.lease
  rm -f "$out"
  UDHCPC_OUT=$out timeout 30 ip netns exec "$1" busybox udhcpc -i eth0 -n -q -f -t 5 -T 2 \
    -x "hostname:$2" -s "$E2E_DIR/udhcpc.sh" >"$E2E_DIR/udhcpc-$1.out" 2>&1
  [ -s "$out" ] && cat "$out"
}

# dhcp_dhclient NAMESPACE: one lease; dhclient stays to release it later.
dhcp_dhclient() {
  dhcp_dhclient_script "$1"
  local out=$E2E_DIR/dhclient-$1.lease
  rm -f "$out"
  timeout 60 ip netns exec "$1" dhclient -4 -v -1 -lf "$E2E_DIR/dhclient-$1.leases" \
    -pf "$E2E_DIR/dhclient-$1.pid" -sf "$E2E_DIR/dhclient-$1.sh" eth0 >"$E2E_DIR/dhclient-$1.out" 2>&1
  [ -s "$out" ] && cat "$out"
}

# dhclient -r: the running dhclient ends and the lease is released.
dhcp_dhclient_release() {
  timeout 30 ip netns exec "$1" dhclient -4 -v -r -lf "$E2E_DIR/dhclient-$1.leases" \
    -pf "$E2E_DIR/dhclient-$1.pid" -sf "$E2E_DIR/dhclient-$1.sh" eth0 >>"$E2E_DIR/dhclient-$1.out" 2>&1
}

dhcp_zrctl() { ip netns exec zr-gw "$ZR_BIN/zrctl" "$@"; }
