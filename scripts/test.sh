#!/usr/bin/env bash
# Checks the format (scripts/format.sh --check) and the locks with Clang's
# thread-safety analysis (scripts/tsa.sh, with the flags of the release tree's
# compilation database, so the release tree is configured first), then builds and
# runs every test: the optimised build (then the install and packaging test,
# scripts/test-install.sh, and the Python client's tests), the AddressSanitizer +
# UndefinedBehaviorSanitizer build (with the Python client's tests against its
# daemon), and the ThreadSanitizer build (concurrency tests), then runs every fuzz
# target for 30 seconds (scripts/fuzz.sh). JOBS caps the parallel jobs (default:
# every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
echo "== format"
scripts/format.sh --check
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
scripts/build.sh release --configure-only
echo "== thread-safety analysis"
scripts/tsa.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The ThreadSanitizer build needs only the concurrency tests (tests/DIR/NAME_mt_test.cpp,
# target DIR_NAME_mt_test) and what they start.
tsan_targets=(corvaned)
for f in tests/*/*_mt_test.cpp; do
  d=${f#tests/}; d=${d%%/*}
  tsan_targets+=("${d}_$(basename "$f" .cpp)")
done
for kind in release asan tsan; do
  echo "== $kind build"
  filter=()
  if [ "$kind" = tsan ]; then
    scripts/build.sh "$kind" --target "${tsan_targets[@]}"
    filter=(-L concurrency)
  else
    scripts/build.sh "$kind"
  fi
  echo "== $kind tests"
  ctest --test-dir "build/$kind" --output-on-failure -j "$jobs" "${filter[@]}"
  if [ "$kind" = release ]; then
    # What an operator installs: the installed tree, the manual pages, the unit,
    # the installed daemon on the installed configuration, the packages, run.sh.
    echo "== install and packages"
    scripts/test-install.sh
  fi
  if [ "$kind" != tsan ]; then
    echo "== $kind: Python client"
    python/run_tests.sh "build/$kind"
  fi
done
echo "== fuzz smoke" && scripts/fuzz.sh smoke 30  # every fuzz target 30 s; fails on any finding
