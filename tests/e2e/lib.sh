# Shell helpers for the namespace tests. Source it, then call e2e_init:
#
#   . "$(dirname "$0")/lib.sh"
#   e2e_init                      # work dir, cleanup trap, topology up
#   e2e_start capture zr-gw "$ZR_BIN/zr_platform_probe" capture ...
#   e2e_wait 5 some_command args  # until it succeeds, at most 5 s
#   e2e_expect_eq "$got" "$want" "what"
#   e2e_stop capture
#   e2e_finish                    # prints the tally, exits 0 only when nothing failed
#
# Every program started here runs in its namespace with a pid file and a
# log in $E2E_DIR; the EXIT trap stops them all (TERM, then KILL after a
# bounded wait) and takes the topology down, also after a failed or
# interrupted run. With E2E_KEEP_FAILED=DIR, the work dir of a run that
# failed a check is copied into DIR before it is removed.
set -u

E2E_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
E2E_TOPOLOGY="$E2E_LIB_DIR/topology.sh"
E2E_PASSED=0
E2E_FAILED=0
E2E_DIR=""
E2E_KEEP_TOPOLOGY=${E2E_KEEP_TOPOLOGY:-0}
: "${ZR_BIN:=$E2E_LIB_DIR/../../build/release/bin}"
# How the lab's veths run (topology.sh): offloads on, as veth and real NICs
# run by default, or off.
: "${E2E_OFFLOADS:=on}"
export E2E_OFFLOADS

e2e_log() { echo "[$(date +%H:%M:%S)] $*"; }

e2e_init() {
  if [ "$(id -u)" != 0 ]; then
    echo "namespace tests need root" >&2
    exit 77
  fi
  # One lab per machine: a second run waits (bounded) for the first to finish
  # instead of tearing its namespaces down under it.
  # A script started by a test that already holds the lab (a nested run)
  # shares it.
  if [ -z "${E2E_LAB_HELD:-}" ]; then
    exec {E2E_LOCK_FD}>/run/zr-e2e.lock
    if ! flock -w "${E2E_LOCK_WAIT:-1800}" "$E2E_LOCK_FD"; then
      echo "the lab is busy (another namespace test holds /run/zr-e2e.lock)" >&2
      exit 1
    fi
    export E2E_LAB_HELD=$$
  fi
  E2E_DIR=$(mktemp -d /tmp/zr-e2e.XXXXXX)
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
  "$E2E_TOPOLOGY" up || { echo "topology did not come up" >&2; exit 1; }
}

# e2e_start NAME NAMESPACE PROGRAM ARGS...: runs in the background.
e2e_start() {
  local name=$1 netns=$2
  shift 2
  # The lab lock stays with this script: a daemon that outlived the test
  # (one its program started, say) must not hold the lab for the next one.
  if [ -n "${E2E_LOCK_FD:-}" ]; then
    ip netns exec "$netns" "$@" >"$E2E_DIR/$name.log" 2>&1 {E2E_LOCK_FD}>&- &
  else
    ip netns exec "$netns" "$@" >"$E2E_DIR/$name.log" 2>&1 &
  fi
  echo $! >"$E2E_DIR/$name.pid"
}

e2e_pid() { cat "$E2E_DIR/$1.pid" 2>/dev/null; }

e2e_running() {
  local pid
  pid=$(e2e_pid "$1") && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# e2e_stop NAME [SIGNAL] [SECONDS]: signal (TERM), wait up to SECONDS (5),
# then KILL. Returns the program's exit status when it ended by itself.
e2e_stop() {
  local name=$1 sig=${2:-TERM} limit=${3:-5} pid i
  pid=$(e2e_pid "$name") || return 0
  [ -n "$pid" ] || return 0
  kill -"$sig" "$pid" 2>/dev/null
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  local rc=$?
  rm -f "$E2E_DIR/$name.pid"
  return $rc
}

# e2e_wait_exit NAME SECONDS: waits for the program to end by itself;
# returns its exit status, or 124 (and kills it) when it did not.
e2e_wait_exit() {
  local name=$1 limit=$2 pid i
  pid=$(e2e_pid "$name") || return 1
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    e2e_stop "$name" KILL 1
    return 124
  fi
  wait "$pid" 2>/dev/null
  local rc=$?
  rm -f "$E2E_DIR/$name.pid"
  return $rc
}

e2e_output() { cat "$E2E_DIR/$1.log" 2>/dev/null; }

# e2e_wait SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds,
# for at most SECONDS of wall time (a slow COMMAND does not stretch it).
e2e_wait() {
  local limit=$1 deadline
  shift
  deadline=$(( ${EPOCHREALTIME/./} + limit * 1000000 ))
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# e2e_port_open NAMESPACE tcp|udp PORT: something listens there.
e2e_port_open() {
  local flag=-lnt
  [ "$2" = udp ] && flag=-lnu
  ip netns exec "$1" ss "$flag" "sport = :$3" | tail -n +2 | grep -q .
}
e2e_wait_port() { e2e_wait "${4:-5}" e2e_port_open "$1" "$2" "$3"; }

e2e_pass() { E2E_PASSED=$((E2E_PASSED + 1)); e2e_log "ok: $*"; }
e2e_fail() { E2E_FAILED=$((E2E_FAILED + 1)); e2e_log "FAILED: $*"; }

# e2e_expect DESCRIPTION COMMAND...: passes when COMMAND succeeds.
e2e_expect() {
  local what=$1
  shift
  if "$@" >"$E2E_DIR/expect.out" 2>&1; then
    e2e_pass "$what"
  else
    e2e_fail "$what"
    sed 's/^/    /' "$E2E_DIR/expect.out"
  fi
}
e2e_expect_eq() {
  if [ "$1" = "$2" ]; then e2e_pass "$3"; else e2e_fail "$3: got '$1', want '$2'"; return 1; fi
}
# e2e_expect_match TEXT REGEX DESCRIPTION
e2e_expect_match() {
  if grep -Eq -- "$2" <<<"$1"; then e2e_pass "$3"; else e2e_fail "$3: no /$2/ in: $1"; fi
}

e2e_cleanup() {
  local f
  for f in "$E2E_DIR"/*.pid; do
    [ -e "$f" ] || continue
    e2e_stop "$(basename "$f" .pid)" TERM 2
  done
  if [ "$E2E_KEEP_TOPOLOGY" != 1 ]; then "$E2E_TOPOLOGY" down; fi
  if [ "$E2E_FAILED" != 0 ] && [ -n "${E2E_KEEP_FAILED:-}" ] && [ -n "$E2E_DIR" ]; then
    mkdir -p "$E2E_KEEP_FAILED" && cp -r "$E2E_DIR" "$E2E_KEEP_FAILED/"
  fi
  [ -n "$E2E_DIR" ] && rm -rf "$E2E_DIR"
}

e2e_finish() {
  echo "$E2E_PASSED passed, $E2E_FAILED failed"
  [ "$E2E_FAILED" = 0 ]
  exit $?
}
