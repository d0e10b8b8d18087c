#!/bin/bash
# Helper of pkg_install.sh, run as
#   unshare -m -n --propagation private pkg_live_install.sh WORKDIR PACKAGE
# Installs and purges the package with this system's own dpkg, but with
# /etc, /usr and /var as overlays whose changes vanish with the mount
# namespace, and in a network namespace of its own (the port range the
# package sets is per namespace). Prints what pkg_install.sh checks.
set -e
ovl=$1 deb=$2
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || { echo "not in a mount namespace of its own" >&2; exit 1; }
[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] || { echo "not in a network namespace of its own" >&2; exit 1; }
for d in etc usr var; do
  mkdir -p "$ovl/$d-up" "$ovl/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$ovl/$d-up,workdir=$ovl/$d-work" "/$d"
done
# A configuration this machine already has in /etc/zr would be kept, as it
# should; the installation is tried on a system without one (the removal
# only whites it out in the overlay).
[ "$(findmnt -n -o FSTYPE /etc)" = overlay ] || { echo "/etc is no overlay" >&2; exit 1; }
rm -rf /etc/zr
dpkg -i "$deb"
echo "status: $(dpkg-query -W -f='${Status}' zr-gateway)"
echo "range: $(tr '\t' ' ' </proc/sys/net/ipv4/ip_local_port_range)"
echo "inipath: $(grep -i '^"inipath"=' /etc/zr/registry.reg)"
dpkg -P zr-gateway
gone=0
for f in /etc/zr /usr/sbin/ZRNat /var/lib/zr-gateway; do [ -e "$f" ] || gone=$((gone + 1)); done
echo "gone after purge: $gone"
