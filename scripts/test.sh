#!/usr/bin/env bash
# Builds and runs every test: the optimised build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the ThreadSanitizer build (concurrency tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for kind in release asan tsan; do
  echo "== $kind build"
  scripts/build.sh "$kind"
  filter=()
  [ "$kind" = tsan ] && filter=(-L concurrency)
  echo "== $kind tests"
  ctest --test-dir "build/$kind" --output-on-failure -j "$jobs" "${filter[@]}"
done
