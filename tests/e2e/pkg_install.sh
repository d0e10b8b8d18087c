#!/bin/bash
# The Debian package: built with cpack from the release build, installed
# with dpkg into a scratch root (its maintainer scripts run against that
# root through DPKG_ROOT), upgraded, removed and purged there. Checks the
# files, the units (systemd-analyze verify, and that "-i" of each installed
# program writes the very same unit), the default configuration in /etc/zr
# and "zrctl apply" against that root. Nothing is installed on this system.
. "$(dirname "$0")/lib.sh"
e2e_init

W=$E2E_DIR
BUILD=$(cd "$ZR_BIN/.." && pwd)
R=$W/root
UNITS=(zr-nat zr-firewall zr-landhcp zr-linedial)
PROGRAMS=(ZRNat Firewall LanDhcp LineDialSvc)
export LANG=C

# dpkg against the scratch root, the maintainer scripts run without chroot
# (there is no shell in that root); the root has no libraries, so their
# packages are not there to satisfy the dependencies.
rdpkg() {
  echo "== dpkg $*" >>"$W/dpkg.log"
  dpkg --root="$R" --force-script-chrootless --force-depends "$@" >>"$W/dpkg.log" 2>&1 && return 0
  grep -v "depends on\|is not installed" "$W/dpkg.log" | tail -20
  return 1
}
new_root() {
  rm -rf "$R"
  mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates"
  : >"$R/var/lib/dpkg/status"
}
# Runs a command with the scratch root's programs at /usr/sbin, where the
# units expect them, in a mount namespace of its own: this system's
# /usr/sbin is untouched.
with_root_sbin() { unshare -m --propagation private sh -c 'mount --bind "$0/usr/sbin" /usr/sbin && exec "$@"' "$R" "$@"; }
rzrctl() { ZR_REGISTRY="$R/etc/zr/registry.reg" ZR_DIAL_KEY_FILE="$R/etc/zr/dial.key" "$R/usr/sbin/zrctl" "$@"; }

# --- the package ---------------------------------------------------------
e2e_log "cpack from $BUILD"
if cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$W/out" >"$W/cpack.log" 2>&1; then
  e2e_pass "cpack -G DEB built the package"
else
  e2e_fail "cpack -G DEB"
  sed 's/^/    /' "$W/cpack.log"
  e2e_finish
fi
DEB=$(ls "$W"/out/zr-gateway_*_amd64.deb)
e2e_expect "the package is named zr-gateway 1.0" test "$(dpkg-deb -f "$DEB" Package Version | tr '\n' ' ')" = \
  "Package: zr-gateway Version: 1.0 "
e2e_expect_match "$(dpkg-deb -f "$DEB" Depends)" "libnetfilter-queue1.*libnftables1" \
  "its dependencies name the libraries the programs link"
dpkg-deb -e "$DEB" "$W/control"
e2e_expect "it has its maintainer scripts, executable" test -x "$W/control/postinst" -a -x "$W/control/prerm" -a -x "$W/control/postrm"

# --- first installation --------------------------------------------------
new_root
e2e_expect "dpkg --root installs it" rdpkg -i "$DEB"
e2e_expect_eq "$(dpkg-query --root="$R" -W -f='${Status}' zr-gateway)" "install ok installed" "dpkg counts it installed"
missing=""
for f in usr/sbin/{ZRNat,Firewall,LanDhcp,LineDialSvc,zrctl,zrlogd} \
         usr/lib/systemd/system/{zr-nat,zr-firewall,zr-landhcp,zr-linedial}.service \
         usr/lib/sysctl.d/60-zr-gateway.conf usr/share/doc/zr-gateway/zrctl.md usr/share/zr-gateway/sample.json; do
  [ -s "$R/$f" ] || missing="$missing $f"
done
e2e_expect_eq "$missing" "" "the programs, tools, units, sysctl file, sample and zrctl documentation are there"
e2e_expect "the programs are executable" test -x "$R/usr/sbin/ZRNat" -a -x "$R/usr/sbin/zrctl"
e2e_expect_eq "$(sed -n 's/^net.ipv4.ip_local_port_range *= *//p' "$R/usr/lib/sysctl.d/60-zr-gateway.conf")" \
  "32768 49999" "the sysctl file keeps the host's own ports below 50000"

# The units: what the task asks of every unit, and systemd's own reading.
lacking=""
for i in "${!UNITS[@]}"; do
  u=$R/usr/lib/systemd/system/${UNITS[$i]}.service
  for line in "Type=notify" "Restart=on-failure" "ConfigurationDirectory=zr" "ExecStart=\"/usr/sbin/${PROGRAMS[$i]}\""; do
    grep -qxF "$line" "$u" || lacking="$lacking ${UNITS[$i]}:$line"
  done
  grep -qx 'LogsDirectory=zr\( .*\)\?' "$u" || lacking="$lacking ${UNITS[$i]}:LogsDirectory=zr"
done
e2e_expect_eq "$lacking" "" "every unit: Type=notify, its program, Restart=on-failure, LogsDirectory=zr, ConfigurationDirectory=zr"
e2e_expect "ZRNat's unit makes the URL log folder" grep -qxF "LogsDirectory=zr zr/UrlLog" "$R/usr/lib/systemd/system/zr-nat.service"
e2e_expect_eq "$(grep -l '^KillMode=process$' "$R"/usr/lib/systemd/system/*.service | xargs -n1 basename)" \
  "zr-linedial.service" "only the dialer's unit leaves its pppd running on stop"
with_root_sbin systemd-analyze verify "$R"/usr/lib/systemd/system/zr-*.service >"$W/verify.log" 2>&1
rc=$?
e2e_expect "systemd-analyze verify accepts the four units (exit $rc, $(wc -l <"$W/verify.log") lines said)" \
  test "$rc" = 0 -a ! -s "$W/verify.log"
[ -s "$W/verify.log" ] && sed 's/^/    /' "$W/verify.log"

# -i of each installed program writes the package's unit, byte for byte.
mkdir -p "$W/units" "$W/run"
for p in "${PROGRAMS[@]}"; do
  ZR_UNIT_DIR="$W/units" ZR_SYSTEMCTL=/bin/true ZR_REGISTRY="$W/i-registry.reg" ZR_RUN_DIR="$W/run" \
    with_root_sbin "/usr/sbin/$p" -i >>"$W/install.log" 2>&1
done
for u in "${UNITS[@]}"; do
  e2e_expect "$u.service: \"-i\" writes the package's text" cmp "$W/units/$u.service" "$R/usr/lib/systemd/system/$u.service"
done

# The default configuration, from the sample, made by postinst.
e2e_expect_eq "$(grep -i '^"inipath"=' "$R/etc/zr/registry.reg")" '"inipath"="/etc/zr/console/ZRCtrl.ini"' \
  "the registry names the console ini file as the installed system sees it"
e2e_expect_eq "$(ls "$R/etc/zr/console" | wc -l)" 18 "the console directory holds the 18 console files"
rzrctl show "$R/etc/zr/console" >"$W/default.json" 2>"$W/show.err"
e2e_expect "zrctl show reads the default configuration" test $? = 0
e2e_expect_match "$(cat "$W/default.json")" '"interface": "lan0"' "and it is the sample's"
e2e_expect_eq "$(stat -c '%a %U' "$R/etc/zr/dial.key")" "600 root" "the dial key is root's, mode 0600"
e2e_expect_match "$(cat "$R/etc/zr/dial.key")" '^[0-9a-f]{64}$' "and holds a generated key text"

# zrctl apply against the root: credentials enciphered with the generated
# key, the firewall at another level; the services' paths stay those of the
# installed system.
python3 - "$W/default.json" "$W/mine.json" <<'EOF'
import json, sys
c = json.load(open(sys.argv[1]))
c["consoleDir"] = "/etc/zr/console"  # show names the directory it read, below the root
c["firewall"]["level"] = 2
c["dialer"] = {"autoDial": True, "entries": [{"name": "isp1", "user": "alice", "password": "s3cret"}]}
json.dump(c, open(sys.argv[2], "w"))
EOF
rzrctl apply "$W/mine.json" --root "$R" >"$W/apply.log" 2>&1
e2e_expect "zrctl apply --root writes the root's configuration" test $? = 0
e2e_expect "SetLevel=2 in the root's ZRCtrl.ini" grep -qx "SetLevel=2" "$R/etc/zr/console/ZRCtrl.ini"
e2e_expect_eq "$(grep -i '^"inipath"=' "$R/etc/zr/registry.reg")" '"inipath"="/etc/zr/console/ZRCtrl.ini"' \
  "inipath still names /etc/zr/console"
e2e_expect "no credential is stored in clear" bash -c "! grep -q 's3cret\|alice' '$R/etc/zr/registry.reg'"
e2e_expect_match "$(rzrctl show "$R/etc/zr/console" --reveal-credentials)" '"password": "s3cret"' \
  "the generated key deciphers them again"

# --- upgrade keeps the configuration -------------------------------------
before=$(cd "$R/etc/zr" && find . -type f -exec md5sum {} + | sort)
mkdir -p "$R/var/log/zr/UrlLog" && echo old >"$R/var/log/zr/UrlLog/UrlLog2024-1-1.txt"
e2e_expect "the same package installs over itself (an upgrade)" rdpkg -i "$DEB"
e2e_expect_eq "$(cd "$R/etc/zr" && find . -type f -exec md5sum {} + | sort)" "$before" "every file in /etc/zr is unchanged"

# --- remove: the units go, links the administrator made too; /etc/zr stays -
systemctl --root="$R" enable zr-nat.service zr-linedial.service >/dev/null 2>&1
e2e_expect "(two units enabled in the root)" test -L "$R/etc/systemd/system/multi-user.target.wants/zr-nat.service"
e2e_expect "dpkg -r removes it" rdpkg -r zr-gateway
e2e_expect "the programs and units are gone" test ! -e "$R/usr/sbin/ZRNat" -a ! -e "$R/usr/lib/systemd/system/zr-nat.service"
e2e_expect_eq "$(find "$R/etc/systemd" -name 'zr-*' | wc -l)" 0 "no link to a removed unit is left"
e2e_expect_eq "$(cd "$R/etc/zr" && find . -type f -exec md5sum {} + | sort)" "$before" "the configuration stays"

# --- purge: what the package made goes -----------------------------------
e2e_expect "dpkg -P purges it" rdpkg -P zr-gateway
e2e_expect "/etc/zr, /var/log/zr and the package's state are gone" \
  test ! -e "$R/etc/zr" -a ! -e "$R/var/log/zr" -a ! -e "$R/var/lib/zr-gateway"

# --- a configuration that was there first is never touched ---------------
new_root
mkdir -p "$R/etc/zr/console"
echo "admin's" >"$R/etc/zr/console/ZRCtrl.ini"
echo "admin's key" >"$R/etc/zr/dial.key"
before=$(cd "$R/etc/zr" && find . -type f -exec md5sum {} + | sort)
e2e_expect "installs beside an existing configuration" rdpkg -i "$DEB"
e2e_expect_eq "$(cd "$R/etc/zr" && find . -type f -exec md5sum {} + | sort)" "$before" "which it leaves as it was"
e2e_expect "and writes no registry of its own" test ! -e "$R/etc/zr/registry.reg"
e2e_expect "purge leaves it too" rdpkg -P zr-gateway
e2e_expect_eq "$(cd "$R/etc/zr" && find . -type f -exec md5sum {} + | sort)" "$before" "the configuration survives the purge"

# --- this system's own dpkg, in a throwaway overlay -----------------------
# The maintainer scripts' live path (no DPKG_ROOT): the dependencies come
# from this system's database, the port range is applied at once.
host_state() { ls -ld --time-style=+%s.%N /etc/zr /usr/sbin/ZRNat /var/lib/zr-gateway 2>&1; }
host_before=$(host_state)
unshare -m -n --propagation private "$E2E_LIB_DIR/pkg_live_install.sh" "$W/ovl" "$DEB" >"$W/live.log" 2>&1
rc=$?
live=$(cat "$W/live.log")
e2e_expect_match "$live" "^status: install ok installed$" "dpkg -i on this system's database: dependencies met, nothing forced"
e2e_expect_match "$live" "^range: 32768 49999$" "the installation narrows the port range at once"
e2e_expect_match "$live" '^inipath: "inipath"="/etc/zr/console/ZRCtrl.ini"$' "and writes the default configuration to /etc/zr"
e2e_expect_match "$live" "^gone after purge: 3$" "purge takes it all away again"
e2e_expect_eq "$rc" 0 "the overlay run ended well"
[ "$rc" = 0 ] || sed 's/^/    /' "$W/live.log"
e2e_expect_eq "$(host_state)" "$host_before" "this system's /etc/zr, /usr/sbin/ZRNat and /var/lib/zr-gateway are as they were"

e2e_finish
