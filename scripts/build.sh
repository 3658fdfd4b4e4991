#!/usr/bin/env bash
# build.sh KIND [cmake --build options...]: configures and builds build/KIND, where
# KIND is release, asan or tsan. build.sh KIND --configure-only stops after the
# configure step (the compilation database and the include roots then exist).
# JOBS caps the parallel build jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) san="" ;;
  asan) san="address" ;;
  tsan) san="thread" ;;
  *) echo "usage: build.sh release|asan|tsan" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE="$san" >/dev/null
[ "${1:-}" = --configure-only ] && exit 0
cmake --build "build/$kind" -j "${JOBS:-$(nproc)}" "$@"
