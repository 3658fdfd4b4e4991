#!/usr/bin/env bash
# build.sh KIND [cmake --build options...]: configures and builds build/KIND, where
# KIND is release, asan or tsan.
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
cmake --build "build/$kind" -j "$(nproc)" "$@"
