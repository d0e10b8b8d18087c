#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (only what is
# missing), then configures and builds.
#
#   scripts/setup.sh [--release] [--asan] [--tsan] [--fuzz] [--lean] [--no-install]
#
# Build trees: build/release, build/asan, build/tsan (the multithreaded unit
# tests only), build/fuzz. --lean makes the release tree only what the
# programs, the demo and the namespace tests need (no unit tests, no
# benchmarks: those run from build/asan and a full release tree).
set -euo pipefail
cd "$(dirname "$0")/.."

want_release=0 want_asan=0 want_tsan=0 want_fuzz=0 install=1 lean=OFF
for a in "$@"; do
  case "$a" in
    --release) want_release=1 ;;
    --asan) want_asan=1 ;;
    --tsan) want_tsan=1 ;;
    --fuzz) want_fuzz=1 ;;
    --lean) lean=ON ;;
    --no-install) install=0 ;;
    *) echo "setup.sh: unknown option $a" >&2; exit 2 ;;
  esac
done
[ $((want_release + want_asan + want_tsan + want_fuzz)) -gt 0 ] || want_release=1

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libnetfilter-queue-dev libnftables-dev libnetfilter-log-dev
  libnl-3-dev libnl-route-3-dev libsystemd-dev nettle-dev nlohmann-json3-dev
  # namespaces and the kernel's facilities
  iproute2 iptables nftables ethtool kmod procps iputils-ping
  # real peers used by the namespace tests and the benchmarks
  curl dnsutils dnsmasq-base vsftpd ftp lftp iperf3 isc-dhcp-client busybox
  python3 python3-scapy tcpdump
)

if [ "$install" = 1 ]; then
  missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "setup.sh: missing packages (${missing[*]}); run as root" >&2
      exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

jobs=$(nproc)
build() { # dir, cmake options...; TARGET=name builds only that target
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" ${TARGET:+--target "$TARGET"}
}
full=ON
[ "$lean" = ON ] && full=OFF
[ "$want_release" = 1 ] && build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_UNIT_TESTS=$full -DZR_BENCH=$full
[ "$want_asan" = 1 ] && build build/asan -DCMAKE_BUILD_TYPE=Debug -DZR_ASAN=ON -DZR_BENCH=OFF
# A ThreadSanitizer build is for the multithreaded unit tests only
# (ZR_TSAN_FOLDERS in cmake/Zr.cmake): target zr_tsan_tests builds just those,
# at -O1 with line tables only, which compiles in about half the time of
# -O2 -g and still names file and line in every report.
[ "$want_tsan" = 1 ] && TARGET=zr_tsan_tests build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_TSAN=ON -DZR_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
[ "$want_fuzz" = 1 ] && build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_FUZZ=ON -DZR_ASAN=ON -DZR_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
exit 0
