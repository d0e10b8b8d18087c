#!/usr/bin/env bash
# Builds the gateway and passes all its tests:
#   - the namespace tests (real clients through the real programs; root),
#   - the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   - the multithreaded ones (runtime, platform, nat, dhcp, firewall, dialer)
#     also under ThreadSanitizer,
#   - the fuzz targets for a bounded time.
# Installs what it needs (apt) first.
#
# The namespace tests spend most of their time waiting on clients, time-outs
# and shaped lines, so they run in the background from a release tree that
# holds only the programs, while the sanitizer trees build and their tests
# run beside them at the lowest CPU priority: the namespace tests' timings
# hold, and the whole run takes about as long as the longer of the two.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "test.sh: run as root (packages, network namespaces, netfilter)" >&2
  exit 1
fi

jobs=$(nproc)
start=$(date +%s)
stamp() { printf '== [%dm%02ds] %s\n' $(( ($(date +%s) - start) / 60 )) $(( ($(date +%s) - start) % 60 )) "$*"; }

stamp "packages and the release tree (programs and namespace test helpers)"
scripts/setup.sh --release --lean

failed=()
e2e_log=build/e2e-tests.log
e2e_pid=
if ctest --test-dir build/release -N -L e2e | grep -q "Total Tests: [1-9]"; then
  stamp "namespace tests started in the background (output: $e2e_log)"
  ctest --test-dir build/release -L e2e --output-on-failure >"$e2e_log" 2>&1 &
  e2e_pid=$!
  # A run that is broken off leaves no ctest behind to hold the lab.
  trap '[ -n "$e2e_pid" ] && kill "$e2e_pid" 2>/dev/null; true' EXIT
fi

low() { nice -n 19 "$@"; }

stamp "sanitizer trees"
low scripts/setup.sh --asan --tsan --no-install || failed+=("sanitizer build")

if [ ${#failed[@]} = 0 ]; then
  stamp "unit tests (ASan+UBSan)"
  low ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs" || failed+=("unit tests")

  stamp "multithreaded unit tests (ThreadSanitizer)"
  low ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs" || failed+=("ThreadSanitizer tests")
fi

if [ -x scripts/fuzz.sh ]; then
  stamp "fuzzing (bounded)"
  low scripts/fuzz.sh || failed+=("fuzzing")
fi

if [ -n "$e2e_pid" ]; then
  stamp "waiting for the namespace tests"
  e2e_status=0
  wait "$e2e_pid" || e2e_status=$?
  e2e_pid=
  if [ "$e2e_status" = 0 ]; then
    grep -E "tests passed|Total Test time" "$e2e_log" || true
  else
    cat "$e2e_log"
    failed+=("namespace tests")
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  stamp "FAILED: ${failed[*]}"
  exit 1
fi
stamp "all tests passed"
