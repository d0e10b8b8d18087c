#!/usr/bin/env bash
# Builds the gateway and passes all its tests:
#   - the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   - the multithreaded ones (runtime, platform, nat, dhcp, firewall, dialer)
#     also under ThreadSanitizer,
#   - the namespace tests (real clients through the real programs; root),
#   - the fuzz targets for a bounded time.
# Installs what it needs (apt) first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "test.sh: run as root (packages, network namespaces, netfilter)" >&2
  exit 1
fi

jobs=$(nproc)
scripts/setup.sh --asan --release --tsan

echo "== unit tests (ASan+UBSan)"
ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs"

echo "== multithreaded unit tests (ThreadSanitizer)"
ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs"

echo "== namespace tests"
if ctest --test-dir build/release -N -L e2e | grep -q "Total Tests: [1-9]"; then
  ctest --test-dir build/release -L e2e --output-on-failure
fi

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing (bounded)"
  scripts/fuzz.sh
fi
echo "== all tests passed"
