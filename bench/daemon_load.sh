#!/usr/bin/env bash
# Load measurement of corvaned with corvane-bench.
#
#   bench/daemon_load.sh BUILD_DIR
#
# BUILD_DIR is a build tree (best a Release one, without sanitizers) holding
# src/daemon/corvaned, tools/corvane-bench and tools/corvanectl. For each connection
# timeout in TIMEOUTS the script starts its own corvaned in a temporary directory
# (a free TCP port on 127.0.0.1, a private local socket, one memory cache "bench"
# big enough for the key space), and for each item size in SIZES, exchange in
# EXCHANGES and connection count in CONNS runs corvane-bench over TCP with only puts
# and only gets: in the standard exchange open/write/close and open/read/close, in
# the one-call exchange one request each (CachePut, CacheGet). Every key is stored
# once per size before the runs, so the gets always hit. Per run it prints one table
# row:
#
#   exch      std (standard) or one (one-call)
#   ops/s     requests (one put or one get) per second
#   rt/s      round trips per second (standard: a get 3, a put 4; one-call: 1)
#   floor     round trips per second of a 4-byte TCP ping-pong with as many
#             connections (measured by corvane-bench in the same run)
#   %floor    rt/s as a share of floor
#   p50, p99  request latency in microseconds
#   cpu/op    the daemon's CPU time (utime + stime of /proc/PID/stat, all its
#             threads) per request, in microseconds; cpu/rt the same per round trip
#   fl cpu/rt the floor's echo server's CPU time per round trip (its threads), and
#   x floor   cpu/rt as a multiple of it
#
# A timeout of 0 means none ("connection-timeout = 0"); without the keyword the
# daemon uses 30 seconds. After the table, for the first timeout: BIG_SIZE items
# (BIG_KEYS keys) at BIG_CONNS connections, gets and puts in each exchange, in MB/s;
# and, at the end, the time to store LOAD_ITEMS items of 100 bytes over LOAD_CONNS
# connections in each exchange, with the daemon's RSS growth per item (each load on
# a daemon of its own). It also checks that MANY simultaneous connections are
# bound and served (the cache's session count is read while they run), that gets
# and puts of the same keys from 64 connections never stall (no request fails or
# takes over a second), and stops its daemon (shutdown command, then SIGKILL).
#
# Settings (environment):
#   DURATION=5            seconds per run
#   FLOOR=3               seconds of ping-pong per run
#   CONNS="1 16 64 256"   connection counts
#   SIZES="100 10240"     item sizes in bytes
#   TIMEOUTS="0 30"       connection timeouts in seconds (0: none)
#   EXCHANGES="standard one-call"   exchanges measured (one-call needs a daemon
#                         that offers it)
#   KEYS=10000            key space
#   BIG_SIZE=1048576 BIG_KEYS=64 BIG_CONNS=16   the large-item runs (BIG_SIZE=0: skip)
#   LOAD_ITEMS=1000000 LOAD_CONNS=32            the load runs (LOAD_ITEMS=0: skip)
#   DAEMON_CPUS, LOAD_CPUS   CPU lists (taskset -c) for the daemon and for
#                         corvane-bench; the floor's echo server runs on DAEMON_CPUS
#   MANY=1000             connections of the simultaneous-connection check (0: skip)
#   PROFILE="put 10240 256 0"   also record that case (op size conns timeout) with
#                         perf record -g on the daemon and print the top symbols
#   KEEP=1                keep the temporary directory (logs, perf data)
#   DAEMON=PATH           another corvaned to measure with BUILD_DIR's tools
#   BASELINE=PATH         an older corvaned measured the same way after this one,
#                         in the standard exchange, for ratios from one run
#
# Needs bash, python3 (free port, JSON), taskset for the CPU lists and, for PROFILE,
# perf.
set -euo pipefail

if [[ $# -ne 1 || ! -d $1 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
fi
BUILD=$(cd "$1" && pwd)
DAEMON=${DAEMON:-$BUILD/src/daemon/corvaned}
BASELINE=${BASELINE:-}
LABEL=this
BENCH=$BUILD/tools/corvane-bench
CTL=$BUILD/tools/corvanectl
for f in "$DAEMON" "$BENCH" "$CTL" ${BASELINE:+"$BASELINE"}; do
  [[ -x $f ]] || { echo "daemon_load.sh: $f is missing (build corvaned corvane-bench corvanectl)" >&2; exit 2; }
done

DURATION=${DURATION:-5}
FLOOR=${FLOOR:-3}
CONNS=${CONNS:-"1 16 64 256"}
SIZES=${SIZES:-"100 10240"}
TIMEOUTS=${TIMEOUTS:-"0 30"}
KEYS=${KEYS:-10000}
EXCHANGES=${EXCHANGES:-"standard one-call"}
BIG_SIZE=${BIG_SIZE:-1048576}
BIG_KEYS=${BIG_KEYS:-64}
BIG_CONNS=${BIG_CONNS:-16}
LOAD_ITEMS=${LOAD_ITEMS:-1000000}
LOAD_CONNS=${LOAD_CONNS:-32}
DAEMON_CPUS=${DAEMON_CPUS:-}
LOAD_CPUS=${LOAD_CPUS:-}
MANY=${MANY:-1000}
PROFILE=${PROFILE:-}
KEEP=${KEEP:-}
TICK=$(getconf CLK_TCK)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-load.XXXXXX")
DPID=""
PORT=""

cleanup() {
  stop_daemon
  if [[ -n $KEEP ]]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Commands run on a CPU list (empty: anywhere).
on_cpus() {
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# Cache size: every key at the largest size, four times over for the item overhead,
# and room for the large items and the load.
cache_megabytes() {
  local max=0 s
  for s in $SIZES; do ((s > max)) && max=$s; done
  local mb=$(((KEYS * (max + 512) * 4) / 1048576 + 16))
  local big=$(((BIG_KEYS * (BIG_SIZE + 512) * 2) / 1048576 + 16))
  local load=$(((LOAD_ITEMS * 612 * 2) / 1048576 + 16))
  ((big > mb)) && mb=$big
  ((load > mb)) && mb=$load
  echo $mb
}

# The largest item a memory item may be (KiB): above every measured size.
datum_limit_kb() {
  local max=64 s
  for s in $SIZES $BIG_SIZE; do ((s / 1024 + 1 > max)) && max=$((s / 1024 + 1)); done
  echo $max
}

# start_daemon TIMEOUT [NAME]: a fresh configuration and daemon (in directory NAME,
# default tTIMEOUT); sets DPID and PORT.
start_daemon() {
  local timeout=$1 dir=$WORK/${2:-t$1}
  mkdir -p "$dir/bench"
  PORT=$(free_port)
  cat > "$dir/corvaned.conf" <<EOF
cache-manager {
  port = $PORT
  named-pipe = $dir/sock
  home = $dir
  log = $dir/corvaned.log
  wrap-log = no
  connection-timeout = ${timeout}S
}
bench {
  root = $dir/bench
  mem-size = $(cache_megabytes)MB
  datum-memory-limit = $(datum_limit_kb)K
  lifetime = 1H
}
EOF
  SOCK=$dir/sock
  # taskset runs the daemon in its own process: DPID is the daemon's.
  if [[ -n $DAEMON_CPUS ]]; then
    taskset -c "$DAEMON_CPUS" "$DAEMON" -c "$dir/corvaned.conf" -fg > "$dir/stdout.txt" 2>&1 &
  else
    "$DAEMON" -c "$dir/corvaned.conf" -fg > "$dir/stdout.txt" 2>&1 &
  fi
  DPID=$!
  local i
  for ((i = 0; i < 100; ++i)); do
    if ! kill -0 "$DPID" 2> /dev/null; then
      echo "daemon_load.sh: corvaned did not start:" >&2
      cat "$dir/stdout.txt" "$dir/corvaned.log" >&2 2> /dev/null || true
      DPID=""
      exit 1
    fi
    if (exec 3<> "/dev/tcp/127.0.0.1/$PORT") 2> /dev/null; then return 0; fi
    sleep 0.1
  done
  echo "daemon_load.sh: corvaned is not listening on $PORT" >&2
  exit 1
}

stop_daemon() {
  [[ -n $DPID ]] || return 0
  "$CTL" -s "$SOCK" -t 5 shutdown > /dev/null 2>&1 || true
  local i
  for ((i = 0; i < 50; ++i)); do
    kill -0 "$DPID" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL "$DPID" 2> /dev/null || true
  wait "$DPID" 2> /dev/null || true
  DPID=""
}

# CPU ticks (utime + stime) of the daemon so far.
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$DPID/stat"
}

FLOOR_CPUS=()
[[ -n $DAEMON_CPUS ]] && FLOOR_CPUS=(--floor-cpus "$DAEMON_CPUS")

bench() {
  on_cpus "$LOAD_CPUS" "$BENCH" -p "$PORT" -c bench -k "$KEYS" -q ${FLOOR_CPUS[@]+"${FLOOR_CPUS[@]}"} "$@"
}

preload() {
  bench -n 1 -o 1 -r 100 -v "$1" --no-floor > /dev/null ||
    { echo "daemon_load.sh: preloading $KEYS keys of $1 bytes failed" >&2; exit 1; }
}

header() {
  printf '| timeout | exch | op  | size  | conns | ops/s   | rt/s    | floor rt/s | %%floor | p50 us  | p99 us  | cpu/op us | cpu/rt us | fl cpu/rt | x floor | errors |\n'
  printf '|---------|------|-----|-------|-------|---------|---------|------------|--------|---------|---------|-----------|-----------|-----------|---------|--------|\n'
}

# run_case OP SIZE CONNS TIMEOUT EXCHANGE: one measured run and its table row.
run_case() {
  local op=$1 size=$2 conns=$3 timeout=$4 exchange=$5 ratio json before after perf_pid=""
  [[ $op == get ]] && ratio=100 || ratio=0
  if [[ -n $PROFILE && "$op $size $conns $timeout" == "$PROFILE" ]]; then
    perf record -q -g -p "$DPID" -o "$WORK/perf.data" -- sleep "$DURATION" > /dev/null 2>&1 &
    perf_pid=$!
  fi
  before=$(cpu_ticks)
  json=$(bench -n "$conns" -d "$DURATION" -r "$ratio" -v "$size" --no-preload \
           -x "$exchange" --floor-duration "$FLOOR" --json) || true
  after=$(cpu_ticks)
  [[ -n $perf_pid ]] && wait "$perf_pid" || true
  if [[ -z $json ]]; then
    printf '| %-7s | %-4s | %s | %5s | %5s | bench failed |\n' "$timeout" "${exchange:0:3}" "$op" \
      "$size" "$conns"
    return
  fi
  python3 - "$json" "$op" "$size" "$conns" "$timeout" "$before" "$after" "$TICK" <<'EOF'
import json, sys
j = json.loads(sys.argv[1])
op, size, conns, timeout = sys.argv[2:6]
ticks = int(sys.argv[7]) - int(sys.argv[6])
cpu_us = ticks * 1e6 / int(sys.argv[8])
ops = j["operations"] or 1
rts = j["round_trips_per_second"] * j["seconds"] or 1
lat = j["latency"]["all"]
floor = j.get("floor", {}).get("round_trips_per_second", 0)
frac = j.get("fraction_of_floor", 0) * 100
exch = "one" if j.get("exchange") == "one-call" else "std"
floor_cpu = j.get("floor", {}).get("server_cpu_us_per_round_trip", 0)
times = f"{cpu_us / rts / floor_cpu:>7.2f}" if floor_cpu else f"{'-':>7}"
print(f"| {timeout:<7} | {exch:<4} | {op} | {size:>5} | {conns:>5} | {j['ops_per_second']:>7.0f} | "
      f"{j['round_trips_per_second']:>7.0f} | {floor:>10.0f} | {frac:>5.1f}% | "
      f"{lat['p50_us']:>7.1f} | {lat['p99_us']:>7.1f} | {cpu_us / ops:>9.1f} | "
      f"{cpu_us / rts:>9.2f} | {floor_cpu:>9.2f} | {times} | {j['errors']:>6} |")
EOF
  if [[ -n $perf_pid ]]; then
    echo
    echo "perf profile of corvaned, $PROFILE (op size conns timeout), self time:"
    perf report -i "$WORK/perf.data" --no-children --sort symbol --percent-limit 1.5 \
      --stdio 2> /dev/null | grep -E '^ +[0-9.]+%' | awk '{ print "   ", $1, $2, $3 }' | head -25
    echo
  fi
}

# Large items: gets and puts of BIG_SIZE bytes at BIG_CONNS connections in each
# exchange, in MB/s (MiB of item bytes per second).
big_items() {
  local exchanges=$1 exchange op ratio json
  echo "$BIG_SIZE-byte items, $BIG_KEYS keys, $BIG_CONNS connections, ${DURATION}s runs:"
  bench -k "$BIG_KEYS" -n 1 -o 1 -r 100 -v "$BIG_SIZE" --no-floor > /dev/null ||
    { echo "  preloading failed"; return; }
  for exchange in $exchanges; do
    for op in get put; do
      [[ $op == get ]] && ratio=100 || ratio=0
      json=$(bench -k "$BIG_KEYS" -n "$BIG_CONNS" -d "$DURATION" -r "$ratio" -v "$BIG_SIZE" \
               --no-preload --no-floor -x "$exchange" --json) || true
      python3 - "$json" "$exchange" "$op" "$BIG_SIZE" <<'EOF'
import json, sys
exchange, op, size = sys.argv[2], sys.argv[3], int(sys.argv[4])
try:
    j = json.loads(sys.argv[1])
except Exception:
    print(f"  {exchange:<9} {op}: corvane-bench failed")
    sys.exit(0)
print(f"  {exchange:<9} {op}: {j['ops_per_second']:8.0f} ops/s  "
      f"{j['ops_per_second'] * size / 1048576:8.0f} MB/s  errors {j['errors']}")
EOF
    done
  done
}

# The daemon's resident set, KiB.
rss_kb() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$DPID/status"
}

# Stores LOAD_ITEMS items of 100 bytes over LOAD_CONNS connections into a fresh daemon
# in each exchange: the time it took, and the RSS growth per item.
load_items() {
  local exchanges=$1 exchange json before after
  echo "loading $LOAD_ITEMS items of 100 bytes over $LOAD_CONNS connections:"
  for exchange in $exchanges; do
    start_daemon 30 "$LABEL-load-$exchange"
    before=$(rss_kb)
    json=$(on_cpus "$LOAD_CPUS" "$BENCH" -p "$PORT" -c bench -k "$LOAD_ITEMS" -q \
             -n "$LOAD_CONNS" -v 100 --load --no-floor -x "$exchange" --json) || true
    after=$(rss_kb)
    python3 - "$json" "$exchange" "$before" "$after" "$LOAD_ITEMS" <<'EOF'
import json, sys
exchange, before, after, items = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
try:
    j = json.loads(sys.argv[1])
except Exception:
    print(f"  {exchange:<9}: corvane-bench failed")
    sys.exit(0)
print(f"  {exchange:<9}: {j['seconds']:6.2f} s  {j['ops_per_second']:8.0f} items/s  "
      f"errors {j['errors']}  RSS +{(after - before) * 1024 / items:.0f} B/item")
EOF
    stop_daemon
  done
}

# Binds MANY connections at once, reads the cache's session count while they run.
many_connections() {
  local out="$WORK/many.json" sessions=0 threads=0 rc=0 n t
  bench -n "$MANY" -d 6 -r 100 -v 100 --no-preload --no-floor --json > "$out" &
  local bpid=$!
  # The most sessions and daemon threads seen while the bench runs.
  while kill -0 "$bpid" 2> /dev/null; do
    sleep 0.25
    n=$("$CTL" -s "$SOCK" --json query bench 2> /dev/null |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["sessions"])' 2> /dev/null) || n=0
    t=$(awk '/^Threads:/ { print $2 }' "/proc/$DPID/status")
    ((n > sessions)) && sessions=$n
    ((t > threads)) && threads=$t
  done
  wait "$bpid" || rc=$?
  python3 - "$out" "$MANY" "$sessions" "$threads" "$rc" <<'EOF'
import json, sys
path, many, sessions, threads, rc = sys.argv[1:6]
try:
    j = json.load(open(path))
except Exception:
    print(f"{many} simultaneous connections: corvane-bench failed (exit {rc})")
    sys.exit(0)
lat = j["latency"]["all"]
print(f"{many} simultaneous connections: {j['operations']} requests in {j['seconds']:.1f} s "
      f"({j['ops_per_second']:.0f}/s), {j['errors']} errors, p50 {lat['p50_us']:.0f} us, "
      f"p99 {lat['p99_us']:.0f} us; at most {sessions} sessions bound in the "
      f"cache query, at most {threads} daemon threads, bench exit {rc}")
EOF
}

# Gets and puts of the same 1000 keys from 64 connections: a lost wake-up of a lock
# shows as failed requests (5 s reply limit) or a slowest request of seconds.
contention_check() {
  local json
  json=$("$BENCH" -p "$PORT" -c bench -k 1000 -q -n 64 -d 3 -r 90 -v 100 -t 5 --no-preload \
           --no-floor --json) || true
  python3 - "$json" <<'EOF'
import json, sys
try:
    j = json.loads(sys.argv[1])
except Exception:
    print("contention check (64 connections, 90% gets of 1000 keys): corvane-bench failed")
    sys.exit(0)
lat = j["latency"]["all"]
stalled = j["errors"] > 0 or lat["p999_us"] > 1e6
print(f"contention check (64 connections, 90% gets of 1000 keys, 3 s): {j['operations']} "
      f"requests, {j['errors']} failed, p99.9 {lat['p999_us']:.0f} us: "
      f"{'STALLED' if stalled else 'ok'}")
EOF
}

# measure LABEL EXCHANGES: every measurement of the daemon $DAEMON.
measure() {
  LABEL=$1
  local exchanges=$2 timeout size exchange op conns first=1
  echo "== $LABEL: $DAEMON"
  echo
  header
  for timeout in $TIMEOUTS; do
    start_daemon "$timeout" "$LABEL-t$timeout"
    for size in $SIZES; do
      preload "$size"
      for exchange in $exchanges; do
        for op in put get; do
          for conns in $CONNS; do
            run_case "$op" "$size" "$conns" "$timeout" "$exchange"
          done
        done
      done
    done
    if [[ -n $first && $BIG_SIZE -gt 0 ]]; then
      echo
      big_items "$exchanges"
    fi
    if [[ -n $first && $MANY -gt 0 ]]; then
      preload 100
      echo
      many_connections
      contention_check
    fi
    if [[ -n $first ]]; then
      first=""
      echo
      [[ $timeout != "${TIMEOUTS##* }" ]] && header
    fi
    stop_daemon
  done
  if [[ $LOAD_ITEMS -gt 0 ]]; then
    echo
    load_items "$exchanges"
  fi
  echo
}

echo "corvaned load, $(nproc) CPUs, $KEYS keys, ${DURATION}s runs, floor ${FLOOR}s, tools $BUILD"
echo "daemon CPUs: ${DAEMON_CPUS:-any}, load CPUs: ${LOAD_CPUS:-any}"
echo
measure this "$EXCHANGES"
if [[ -n $BASELINE ]]; then
  DAEMON=$BASELINE
  measure baseline standard
fi
