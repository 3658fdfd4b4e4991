#!/usr/bin/env bash
# tsa.sh: Clang's thread-safety analysis over every .cpp of src/ and tools/, syntax
# only (nothing is built or linked): clang++ -fsyntax-only -Wthread-safety -Werror.
# Fails when any file has a warning, except the files of `lenient` below, whose
# warnings are shown without failing the run. CLANGXX picks the compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
clang=${CLANGXX:-clang++}
jobs=8

# Temporary: these daemon and protocol sources still use Semaphores as signals and
# completions, or take locks in a way the analysis cannot follow; a pass of their
# own converts them and empties this list.
lenient=(
  src/daemon/AdminCmds.cpp
  src/daemon/Corvane.cpp
  src/daemon/Daemon.cpp
  src/daemon/main.cpp
  src/protocol/CorvaneCmds.cpp
)

read -r -a tirpc <<<"$(pkg-config --cflags libtirpc)"
flags=(-std=c++20 -fsyntax-only -Wthread-safety -Isrc -Iinclude "${tirpc[@]}")
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

is_lenient() {
  local f
  for f in "${lenient[@]}"; do [ "$f" = "$1" ] && return 0; done
  return 1
}

mapfile -t files < <(find src tools -name '*.cpp' | sort)
running=0
for i in "${!files[@]}"; do
  f=${files[$i]}
  werror=(-Werror)
  is_lenient "$f" && werror=()
  (
    rc=0
    "$clang" "${flags[@]}" "${werror[@]}" "$f" >"$logs/$i" 2>&1 || rc=$?
    echo "$rc" >"$logs/$i.rc"
  ) &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for i in "${!files[@]}"; do
  f=${files[$i]}
  if [ "$(cat "$logs/$i.rc")" != 0 ]; then
    echo "== $f" >&2
    cat "$logs/$i" >&2
    failed=$((failed + 1))
  elif [ -s "$logs/$i" ]; then
    echo "== $f (temporarily not an error)" >&2
    cat "$logs/$i" >&2
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "tsa: $failed of ${#files[@]} files fail the thread-safety analysis" >&2
  exit 1
fi
echo "tsa: ${#files[@]} files pass the thread-safety analysis"
