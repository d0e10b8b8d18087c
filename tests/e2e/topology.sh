#!/bin/bash
# The lab network every namespace test and the demo run on.
#
#   zr-lan1 (192.0.2.10)  zr-lan2 (192.0.2.11)      LAN hosts, default via 192.0.2.1
#        eth0 |              eth0 |
#        h1 --+---- br0 ---+-- h2                   zr-lan: the LAN switch (a bridge, no address)
#                   |
#                  gw (bridge port)
#                   |
#                 lan0 192.0.2.1/24                 zr-gw: the gateway
#      wan1 198.51.100.2/24    wan2 203.0.113.2/24
#          |                        |
#      eth0 198.51.100.1/24     eth0 203.0.113.1/24   zr-inet1 / zr-inet2: one "internet" per line,
#         .53 .54 (DNS)            .53 .54 (DNS)    each also holding 198.18.0.10 (a server both
#      lo 198.18.1.1            lo 198.18.2.1       lines reach) and a server of its own
#
# The gateway's default routes go out wan1 (metric 100) and wan2 (metric
# 200); it does not forward (ip_forward 0): crossing between LAN and lines
# is the NAT engine's work. E2E_OFFLOADS says how the veths run:
#   on   (the default) as veth runs by default, as real NICs do: the hosts'
#        stacks send 64 KB TSO aggregates with checksums left to the
#        sender, and GRO is on, so the queue hands the engine aggregates;
#   off  checksum offload, TSO, GSO and GRO off on every veth, so the
#        packets the queue hands over are MTU-sized with complete checksums.
# Each namespace gets /etc/netns/NAME/resolv.conf naming a lab DNS address.
#
# Usage: topology.sh up | down | status | offloads on|off
#   up        builds it (tearing down any leftover of an earlier run first)
#   down      removes every namespace and resolv.conf it made; never fails
#   offloads  switches every veth of a lab that is up (benchmarks compare
#             both in one run)
set -u

NAMESPACES=(zr-gw zr-lan zr-lan1 zr-lan2 zr-inet1 zr-inet2)

ns() { ip netns exec "$@"; }

E2E_OFFLOADS=${E2E_OFFLOADS:-on}
# Every veth end of the lab.
VETHS=("zr-lan gw" "zr-lan h1" "zr-lan h2" "zr-gw lan0" "zr-lan1 eth0" "zr-lan2 eth0"
       "zr-gw wan1" "zr-gw wan2" "zr-inet1 eth0" "zr-inet2 eth0")

offloads() {  # namespace interface on|off
  ns "$1" ethtool -K "$2" tx "$3" rx "$3" tso "$3" gso "$3" gro "$3" >/dev/null 2>&1 || true
}
lab_offloads() { offloads "$1" "$2" "$E2E_OFFLOADS"; }  # as E2E_OFFLOADS says

offloads_all() {
  local v
  for v in "${VETHS[@]}"; do
    # shellcheck disable=SC2086
    offloads $v "$1"
  done
}

resolv() {  # namespace server
  mkdir -p "/etc/netns/$1"
  echo "nameserver $2" > "/etc/netns/$1/resolv.conf"
}

down() {
  for n in "${NAMESPACES[@]}"; do
    ip netns del "$n" 2>/dev/null || true
    rm -rf "/etc/netns/$n"
  done
  return 0
}

# veth between two namespaces: nsA ifA nsB ifB
veth() {
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
}

up() {
  down
  set -e
  for n in "${NAMESPACES[@]}"; do
    ip netns add "$n"
    ns "$n" ip link set lo up
  done

  # The LAN switch and its two hosts.
  ns zr-lan ip link add br0 type bridge
  ns zr-lan ip link set br0 up
  veth zr-gw lan0 zr-lan gw
  veth zr-lan1 eth0 zr-lan h1
  veth zr-lan2 eth0 zr-lan h2
  for p in gw h1 h2; do
    ns zr-lan ip link set "$p" master br0
    ns zr-lan ip link set "$p" up
    lab_offloads zr-lan "$p"
  done
  ns zr-gw ip addr add 192.0.2.1/24 dev lan0
  ns zr-gw ip link set lan0 up
  lab_offloads zr-gw lan0
  local i=1
  for host in zr-lan1 zr-lan2; do
    ns "$host" ip addr add "192.0.2.1$((i - 1))/24" dev eth0
    ns "$host" ip link set eth0 up
    ns "$host" ip route add default via 192.0.2.1
    lab_offloads "$host" eth0
    resolv "$host" 192.0.2.1
    i=$((i + 1))
  done

  # The two lines and their internets.
  veth zr-gw wan1 zr-inet1 eth0
  veth zr-gw wan2 zr-inet2 eth0
  # The gateway's interfaces carry the MACs the sample configuration names
  # (the firewall finds the LAN and the lines by them).
  ns zr-gw ip link set lan0 address 02:00:00:00:01:01
  ns zr-gw ip link set wan1 address 02:00:00:00:02:01
  ns zr-gw ip link set wan2 address 02:00:00:00:03:01
  ns zr-gw ip addr add 198.51.100.2/24 dev wan1
  ns zr-gw ip addr add 203.0.113.2/24 dev wan2
  local net
  for line in 1 2; do
    if [ "$line" = 1 ]; then net=198.51.100; else net=203.0.113; fi
    ns zr-gw ip link set "wan$line" up
    lab_offloads zr-gw "wan$line"
    ns "zr-inet$line" ip addr add "$net.1/24" dev eth0
    ns "zr-inet$line" ip addr add "$net.53/24" dev eth0
    ns "zr-inet$line" ip addr add "$net.54/24" dev eth0
    ns "zr-inet$line" ip link set eth0 up
    lab_offloads "zr-inet$line" eth0
    ns "zr-inet$line" ip addr add 198.18.0.10/32 dev lo
    ns "zr-inet$line" ip addr add "198.18.$line.1/32" dev lo
    resolv "zr-inet$line" "$net.53"
  done
  ns zr-gw ip route add default via 198.51.100.1 dev wan1 metric 100
  ns zr-gw ip route add default via 203.0.113.1 dev wan2 metric 200
  ns zr-gw sysctl -qw net.ipv4.ip_forward=0
  resolv zr-gw 198.51.100.53
  resolv zr-lan 192.0.2.1
  set +e

  # Ready when the gateway reaches both line gateways and a LAN host.
  for target in 198.51.100.1 203.0.113.1 192.0.2.10 192.0.2.11; do
    if ! ns zr-gw ping -n -q -c 1 -W 2 "$target" >/dev/null; then
      echo "topology: $target does not answer" >&2
      return 1
    fi
  done
  return 0
}

status() {
  local missing=0
  for n in "${NAMESPACES[@]}"; do
    if ip netns list | grep -qw "$n"; then echo "$n: up"; else echo "$n: missing"; missing=1; fi
  done
  return $missing
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  status) status ;;
  offloads)
    case "${2:-}" in
      on | off) offloads_all "$2" ;;
      *) echo "usage: $0 offloads on|off" >&2; exit 2 ;;
    esac
    ;;
  *) echo "usage: $0 up|down|status|offloads on|off" >&2; exit 2 ;;
esac
