#!/usr/bin/env bash
# fuzz.sh TARGET [MINUTES]: runs one fuzz target (session, config, client or restore)
# for MINUTES (default 10) of wall time on its corpus.
# fuzz.sh smoke [SECONDS]: runs every target for SECONDS (default 30), as many at once
# as JOBS (default: every processor, at most four) allows.
#
# Both build the targets first, with clang++, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/fuzz (cmake -DCORVANE_FUZZ=ON). A target reads
# the checked-in seeds of fuzz/corpus/TARGET and keeps what it finds in
# build/fuzz/corpus/TARGET, so later runs start from there. Any crash, sanitizer
# report, leak or time-out (an input that takes more than 10 s) fails the run: the
# input is kept as build/fuzz/artifacts/TARGET/crash-... (or leak-, timeout-) and the
# report is printed. Reproduce with build/fuzz/fuzz/fuzz_TARGET FILE; once fixed, add
# the input to fuzz/corpus/TARGET and a regression test under tests/.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(session config client restore)
usage() {
  echo "usage: scripts/fuzz.sh session|config|client|restore [MINUTES] | smoke [SECONDS]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
what=$1
case "${2:-1}" in *[!0-9]* | 0) usage ;; esac  # a positive whole number
if [ "$what" = smoke ]; then
  seconds=${2:-30}
  run=("${targets[@]}")
else
  case " ${targets[*]} " in *" $what "*) ;; *) usage ;; esac
  seconds=$(( ${2:-10} * 60 ))
  run=("$what")
fi

scripts/deps.sh
jobs=${JOBS:-$(nproc)}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
  -DCORVANE_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${run[@]/#/fuzz_}"

# The scanner echoes what it cannot read and the client library reports every broken
# exchange: their targets run with standard output or standard error closed
# (libFuzzer keeps its own reports).
fd_mask() {
  case "$1" in
    config) echo 1 ;;
    client) echo 2 ;;
    *) echo 0 ;;
  esac
}

# Runs one target for the given seconds; its log in build/fuzz/logs/TARGET.log.
run_target() {
  local t=$1 secs=$2
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/artifacts/$t" build/fuzz/logs
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -max_len=200000 -print_final_stats=1 -close_fd_mask="$(fd_mask "$t")" \
    -artifact_prefix="build/fuzz/artifacts/$t/" "${dict[@]}" \
    "build/fuzz/corpus/$t" "fuzz/corpus/$t" >"build/fuzz/logs/$t.log" 2>&1
}

parallel=$jobs
[ "$parallel" -gt 4 ] && parallel=4
[ "$parallel" -lt 1 ] && parallel=1
declare -A pids
failed=()
pending=("${run[@]}")
running=()
echo "== fuzzing ${run[*]} for $seconds s each, $parallel at a time"
while [ ${#pending[@]} -gt 0 ] || [ ${#running[@]} -gt 0 ]; do
  while [ ${#pending[@]} -gt 0 ] && [ ${#running[@]} -lt "$parallel" ]; do
    t=${pending[0]}
    pending=("${pending[@]:1}")
    run_target "$t" "$seconds" &
    pids[$t]=$!
    running+=("$t")
  done
  # Wait for the first of the running targets to end.
  live=()
  for t in "${running[@]}"; do live+=("${pids[$t]}"); done
  wait -n "${live[@]}" 2>/dev/null || true
  still=()
  for t in "${running[@]}"; do
    if kill -0 "${pids[$t]}" 2>/dev/null; then
      still+=("$t")
      continue
    fi
    if wait "${pids[$t]}"; then
      stats=$(grep -E '^stat::number_of_executed_units' "build/fuzz/logs/$t.log" | awk '{print $2}')
      echo "fuzz_$t: no failure (${stats:-?} inputs)"
    else
      failed+=("$t")
      echo "fuzz_$t: FAILED; report (build/fuzz/logs/$t.log):"
      grep -E -A40 '^==[0-9]+==ERROR|runtime error|^SUMMARY|Test unit written|ALARM|out-of-memory' \
        "build/fuzz/logs/$t.log" | head -80 || tail -40 "build/fuzz/logs/$t.log"
    fi
  done
  running=("${still[@]}")
done
if [ ${#failed[@]} -eq 0 ]; then
  echo "fuzz: no finding in ${#run[@]} target(s)"
else
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
