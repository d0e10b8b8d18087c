#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs each
# for a bounded time: ZR_FUZZ_SECONDS (default 60) per target.
#
#   scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZR_FUZZ_SECONDS:-60}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_FUZZ=ON -DZR_ASAN=ON -DZR_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZR_FUZZ_SECONDS="$seconds" >/dev/null
targets=$(ctest --test-dir build/fuzz -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
# shellcheck disable=SC2086
cmake --build build/fuzz -j "$(nproc)" --target $targets
ctest --test-dir build/fuzz -L fuzz --output-on-failure
