#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs each
# for a bounded time. ZR_FUZZ_SECONDS sets the seconds of every target; by
# default the targets share ZR_FUZZ_TOTAL_SECONDS (300) evenly, at least 10
# seconds each, so that the test run stays bounded however many there are.
#
#   scripts/fuzz.sh                       # all targets, about 5 minutes
#   ZR_FUZZ_SECONDS=600 scripts/fuzz.sh   # ten minutes each, by hand
#   scripts/fuzz.sh fuzz_translate        # only the targets named
set -euo pipefail
cd "$(dirname "$0")/.."
total=${ZR_FUZZ_TOTAL_SECONDS:-300}
configure() { # seconds
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_FUZZ=ON -DZR_ASAN=ON -DZR_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZR_FUZZ_SECONDS="$1" >/dev/null
}
configure "${ZR_FUZZ_SECONDS:-60}"
targets=$(ctest --test-dir build/fuzz -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
[ $# -gt 0 ] && targets="$*"
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
count=$(wc -w <<<"$targets")
if [ -z "${ZR_FUZZ_SECONDS:-}" ]; then
  each=$((total / count))
  [ "$each" -ge 10 ] || each=10
  configure "$each"
  echo "fuzzing $count targets, $each s each"
fi
# shellcheck disable=SC2086
cmake --build build/fuzz -j "$(nproc)" --target $targets
regex=$(tr ' ' '\n' <<<"$targets" | sed 's/^/^/; s/$/$/' | paste -sd '|')
# Each run's figures (executions, coverage, corpus) are printed at the end;
# the whole output of every target stays in the log.
log=build/fuzz/fuzz-$(date +%Y%m%d-%H%M%S)-$$.log
status=0
ctest --test-dir build/fuzz -L fuzz -R "$regex" --output-on-failure -V >"$log" 2>&1 || status=$?
grep -E "^[0-9]+: (#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)|Test +#[0-9]+: " "$log" \
  | sed 's/^[0-9]*: //' || true
[ "$status" = 0 ] || { echo "fuzzing failed (whole output: $log; the input in build/fuzz/fuzz/crash-*):"; tail -n 60 "$log"; }
echo "log: $log"
exit "$status"
