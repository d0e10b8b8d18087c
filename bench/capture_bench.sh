#!/bin/bash
# The capture path on the real netfilter queue, on the lab topology: a LAN
# host sends UDP datagrams to a lab server through the gateway, and the
# gateway takes them from its queue twice, once with the queue alone (the
# peer: every packet answered DROP and counted) and once through the
# engine's path (records, pool, handle thread, dispatch to handlers that do
# nothing). Prints both rates and their ratio. Bounded: SECONDS per run
# (default 4) and at most COUNT datagrams (default 2000000) per run.
#
# Needs root. ZR_BIN / ZR_BENCH name the build's bin/ and bench/ folders.
set -u
SRC=${ZR_SRC:-$(cd "$(dirname "$0")/.." && pwd)}
BENCH=${ZR_BENCH:-$SRC/build/release/bench}
SECONDS_PER_RUN=${1:-4}
COUNT=${2:-2000000}
SIZE=${3:-64}
TOOL=$BENCH/capture_realq

[ -x "$TOOL" ] || { echo "no $TOOL" >&2; exit 1; }
# The lab's lock, topology and teardown, as every namespace test has them.
. "$SRC/tests/e2e/lib.sh"
e2e_init

run() {  # mode args...: the receiver in the gateway, the sender on the LAN
  ip netns exec zr-gw "$TOOL" "$@" "$((SECONDS_PER_RUN + 1))" >"/tmp/zr-capture-$1.out" 2>&1 &
  local receiver=$!
  sleep 0.7
  ip netns exec zr-lan1 "$TOOL" send 198.18.0.10 9 "$COUNT" "$SECONDS_PER_RUN" "$SIZE"
  wait "$receiver"
  cat "/tmp/zr-capture-$1.out"
}

# Each run's own lines are shown as they are; the rates are taken from them.
BARE_OUT=$(run bare lan0)
echo "$BARE_OUT"
ENGINE_OUT=$(run engine lan0 wan1)
echo "$ENGINE_OUT"
BARE=$(awk '/^bare/ { print $7 }' <<<"$BARE_OUT")
ENGINE=$(awk '/^engine/ { print $7 }' <<<"$ENGINE_OUT")
rm -f /tmp/zr-capture-bare.out /tmp/zr-capture-engine.out
if [ -z "$BARE" ] || [ -z "$ENGINE" ] || [ "$BARE" = 0 ]; then
  echo "no figures" >&2
  exit 1
fi
awk -v e="$ENGINE" -v b="$BARE" 'BEGIN { printf "capture path %.0f pps, queue alone %.0f pps, ratio %.2f\n", e, b, e / b }'
