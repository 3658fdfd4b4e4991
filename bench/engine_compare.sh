#!/usr/bin/env bash
# Side-by-side load and memory comparison of two corvaned builds (and memcached).
#
#   bench/engine_compare.sh NEW_BUILD [BASE_BUILD]
#
# Each BUILD is a build tree holding src/daemon/corvaned, tools/corvane-bench,
# tools/corvanectl and bench/item_load (a Release one, without sanitizers; the
# base build needs only the first three, the new build's item_load is used for
# both). Daemons run pinned to DAEMON_CPUS and the load to LOAD_CPUS (taskset),
# so that the two never share a processor.
#
# 1. Throughput: both daemons run at once (an idle one costs nothing), each with
#    one memory cache holding KEYS keys of 100 bytes. For every connection count
#    of CONNS, corvane-bench runs gets only, puts only and 90 % gets / 10 % puts,
#    on the base daemon and then at once on the new one, so each pair of figures
#    comes from adjacent runs. Printed: ops/s of each and new / base, then for
#    each build puts / gets and mix / gets at every count.
# 2. Memory and load time: a fresh daemon of each build (and memcached -t 6
#    -m 1024 when MEMCACHED names a program) is loaded with ITEMS items of 100
#    bytes with 14-byte keys over 32 connections by item_load, which prints the
#    time and (RSS after - RSS before) / ITEMS, the memory per item.
#
# Settings (environment):
#   DAEMON_CPUS=0-5 LOAD_CPUS=6-9  processor sets for taskset
#   DURATION=5      seconds per throughput run
#   CONNS="1 16 64 256"
#   KEYS=10000      key space of the throughput runs
#   ITEMS=1000000   items of the memory run (0: skip it)
#   MEMCACHED=memcached   memcached program for the memory run ("": skip)
#   KEEP=1          keep the temporary directory (configurations, logs)
#
# Needs bash, python3 (free ports, JSON) and taskset.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || ! -d $1 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
fi
NEW=$(cd "$1" && pwd)
BASE=""
[[ $# -eq 2 ]] && BASE=$(cd "$2" && pwd)
DAEMON_CPUS=${DAEMON_CPUS:-0-5}
LOAD_CPUS=${LOAD_CPUS:-6-9}
DURATION=${DURATION:-5}
CONNS=${CONNS:-"1 16 64 256"}
KEYS=${KEYS:-10000}
ITEMS=${ITEMS:-1000000}
MEMCACHED=${MEMCACHED-memcached}
KEEP=${KEEP:-}
LOADER=$NEW/bench/item_load
for f in "$NEW/src/daemon/corvaned" "$NEW/tools/corvane-bench" "$NEW/tools/corvanectl" "$LOADER"; do
  [[ -x $f ]] || { echo "engine_compare.sh: $f is missing" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-compare.XXXXXX")
declare -A PIDS=() PORTS=() SOCKS=()
MCPID=""

cleanup() {
  local name
  for name in "${!PIDS[@]}"; do stop_daemon "$name"; done
  [[ -n $MCPID ]] && kill "$MCPID" 2> /dev/null && wait "$MCPID" 2> /dev/null || true
  if [[ -n $KEEP ]]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_daemon NAME BUILD MEGABYTES: a daemon of BUILD with one memory cache "bench".
start_daemon() {
  local name=$1 build=$2 mb=$3 dir=$WORK/$1 port
  mkdir -p "$dir/bench"
  port=$(free_port)
  cat > "$dir/corvaned.conf" <<EOF
cache-manager {
  port = $port
  named-pipe = $dir/sock
  home = $dir
  log = $dir/corvaned.log
  wrap-log = no
  connection-timeout = 0S
}
bench {
  root = $dir/bench
  mem-size = ${mb}MB
  datum-memory-limit = 64K
  lifetime = 1H
}
EOF
  taskset -c "$DAEMON_CPUS" "$build/src/daemon/corvaned" -c "$dir/corvaned.conf" -fg \
    > "$dir/stdout.txt" 2>&1 &
  PIDS[$name]=$!
  PORTS[$name]=$port
  SOCKS[$name]=$dir/sock
  local i
  for ((i = 0; i < 100; ++i)); do
    if ! kill -0 "${PIDS[$name]}" 2> /dev/null; then
      echo "engine_compare.sh: corvaned ($name) did not start:" >&2
      cat "$dir/stdout.txt" "$dir/corvaned.log" >&2 2> /dev/null || true
      exit 1
    fi
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then return 0; fi
    sleep 0.1
  done
  echo "engine_compare.sh: corvaned ($name) is not listening on $port" >&2
  exit 1
}

stop_daemon() {
  local name=$1 pid=${PIDS[$1]:-}
  [[ -n $pid ]] || return 0
  "$NEW/tools/corvanectl" -s "${SOCKS[$name]}" -t 5 shutdown > /dev/null 2>&1 || true
  local i
  for ((i = 0; i < 50; ++i)); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  unset "PIDS[$name]"
}

# ops NAME BUILD CONNS GETPCT: ops/s of one corvane-bench run ("fail" when it failed).
ops() {
  local json
  json=$(taskset -c "$LOAD_CPUS" "$2/tools/corvane-bench" -p "${PORTS[$1]}" -c bench -k "$KEYS" \
           -q -n "$3" -d "$DURATION" -r "$4" -v 100 --no-preload --no-floor --json) || true
  python3 -c 'import json,sys
try: print("%.0f" % json.loads(sys.argv[1])["ops_per_second"])
except Exception: print("fail")' "$json"
}

builds=(new)
[[ -n $BASE ]] && builds=(base new)
declare -A BUILD_OF=([new]=$NEW [base]=$BASE)

echo "corvaned comparison, $(nproc) CPUs, daemon on CPUs $DAEMON_CPUS, load on CPUs $LOAD_CPUS,"
echo "$KEYS keys of 100 bytes, ${DURATION}s runs; new $NEW${BASE:+, base $BASE}"
echo
for b in "${builds[@]}"; do
  start_daemon "$b" "${BUILD_OF[$b]}" 64
  taskset -c "$LOAD_CPUS" "${BUILD_OF[$b]}/tools/corvane-bench" -p "${PORTS[$b]}" -c bench \
    -k "$KEYS" -q -n 1 -o 1 -r 100 -v 100 --no-floor > /dev/null ||
    { echo "engine_compare.sh: preloading the $b daemon failed" >&2; exit 1; }
done

declare -A R=()
printf '| conns | op   | %s |\n' "$(for b in "${builds[@]}"; do printf '%9s ops/s | ' "$b"; done)new/base"
printf '|-------|------|%s--------|\n' "$(for b in "${builds[@]}"; do printf -- '-----------------|'; done)"
for conns in $CONNS; do
  for op in get put mix; do
    case $op in get) pct=100 ;; put) pct=0 ;; mix) pct=90 ;; esac
    row="| $(printf '%5s' "$conns") | $(printf '%-4s' "$op") |"
    for b in "${builds[@]}"; do
      R[$b,$op,$conns]=$(ops "$b" "${BUILD_OF[$b]}" "$conns" "$pct")
      row+=" $(printf '%15s' "${R[$b,$op,$conns]}") |"
    done
    if [[ -n $BASE ]]; then
      row+=" $(python3 -c 'import sys
try: print(f"{float(sys.argv[2]) / float(sys.argv[1]):6.2f}")
except Exception: print("   n/a")' "${R[base,$op,$conns]}" "${R[new,$op,$conns]}") |"
    fi
    echo "$row"
  done
done
echo
for b in "${builds[@]}"; do
  line="$b: puts/gets"
  for conns in $CONNS; do
    line+=" $(python3 -c 'import sys
try: print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")
except Exception: print("n/a")' "${R[$b,put,$conns]}" "${R[$b,get,$conns]}")@$conns"
  done
  line+="; mix/gets"
  for conns in $CONNS; do
    line+=" $(python3 -c 'import sys
try: print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")
except Exception: print("n/a")' "${R[$b,mix,$conns]}" "${R[$b,get,$conns]}")@$conns"
  done
  echo "$line"
done
for b in "${builds[@]}"; do stop_daemon "$b"; done

if [[ $ITEMS -gt 0 ]]; then
  echo
  echo "memory and load time: $ITEMS items of 100 bytes, 14-byte keys, 32 connections"
  for b in "${builds[@]}"; do
    start_daemon "mem-$b" "${BUILD_OF[$b]}" 1024
    printf '%-5s ' "$b"
    taskset -c "$LOAD_CPUS" "$LOADER" corvane "${PORTS[mem-$b]}" bench "${PIDS[mem-$b]}" \
      "$ITEMS" 100 32 || true
    stop_daemon "mem-$b"
  done
  if [[ -n $MEMCACHED ]] && command -v "$MEMCACHED" > /dev/null; then
    port=$(free_port)
    taskset -c "$DAEMON_CPUS" "$MEMCACHED" -t 6 -m 1024 -l 127.0.0.1 -p "$port" -U 0 -u "$(id -un)" &
    MCPID=$!
    for ((i = 0; i < 100; ++i)); do
      (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break
      sleep 0.1
    done
    printf '%-5s ' "mc"
    taskset -c "$LOAD_CPUS" "$LOADER" memcached "$port" "$MCPID" "$ITEMS" 100 32 || true
    kill "$MCPID" 2> /dev/null || true
    wait "$MCPID" 2> /dev/null || true
    MCPID=""
  fi
fi
