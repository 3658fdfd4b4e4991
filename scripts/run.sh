#!/usr/bin/env bash
# Builds corvaned and its tools and starts the daemon in the foreground on the
# default configuration (etc/corvane.conf), with its data under ./run/: the
# configuration is written to run/corvane.conf with absolute paths, the cache
# roots are created, and the daemon serves at once. Arguments are passed to
# corvaned (e.g. -p 9000, -f). Once the daemon answers on both endpoints, one
# line names them.
#
# CORVANE_RUN_DIR chooses another directory than ./run/ (the tests use it).
set -euo pipefail
cd "$(dirname "$0")/.."
run=${CORVANE_RUN_DIR:-$(pwd)/run}
case "$run" in /*) ;; *) run="$(pwd)/$run" ;; esac
# Paths in the configuration are single words of letters, digits and - . / : _
case "$run" in
  *[!A-Za-z0-9/._:-]*)
    echo "run.sh: $run contains characters a configuration path cannot hold;" \
         "run the repository from a path of letters, digits and - . / : _ only" >&2
    exit 1 ;;
esac

scripts/deps.sh
# Only what runs here: the daemon and the tools (no tests, no benchmarks).
scripts/build.sh release --target corvaned corvanectl corvane-bench
bin=build/release
mkdir -p "$run/memory" "$run/disk"
# @RUN@ is replaced in statements only: a comment (from "#" to the end of the
# line; a path cannot hold "#") stays as it is written.
awk -v run="$run" '{
  i = index($0, "#")
  head = i ? substr($0, 1, i - 1) : $0
  tail = i ? substr($0, i) : ""
  gsub(/@RUN@/, run, head)
  print head tail
}' etc/corvane.conf > "$run/corvane.conf"

# The local socket: the configuration's named-pipe, or the daemon's default name
# ($TMP up to its first ";", then \zilk_corvane; or zilk_corvane), with "\" as
# "/" and under /tmp unless absolute.
socket=$(sed -n 's/^[[:space:]]*named-pipe[[:space:]]*=[[:space:]]*\([^[:space:]#;]*\).*/\1/p' \
  "$run/corvane.conf" | tail -n 1)
if [ -z "$socket" ]; then
  socket=zilk_corvane
  tmp=${TMP-}
  tmp=${tmp%%;*}
  [ -n "$tmp" ] && socket="$tmp\\zilk_corvane"
fi
socket=${socket//\\//}
case "$socket" in /*) ;; *) socket="/tmp/$socket" ;; esac

# The watcher: waits (at most 30 s) until the daemon answers on TCP and on the
# local socket, then names both. It reads the port from the daemon's own lines
# ("Listening on port N", or "Bound to port N" for -p 0), which run.sh copies to
# run/corvaned.out. It gives up quietly when the daemon has already ended.
out="$run/corvaned.out"
: > "$out"
daemon=$$
(
  ctl="$bin/tools/corvanectl"
  # Exit status 0 or 4 (no such cache): the daemon answered.
  answers() { local rc=0; "$ctl" -t 2 "$@" query memory >/dev/null 2>&1 || rc=$?; [ "$rc" = 0 ] || [ "$rc" = 4 ]; }
  deadline=$((SECONDS + 30))
  while :; do
    kill -0 "$daemon" 2>/dev/null || exit 0
    port=$(sed -n 's/.*Bound to port \([0-9]*\).*/\1/p; s/.*Listening on port \([1-9][0-9]*\),.*/\1/p' \
      "$out" | tail -n 1)
    if [ -n "$port" ] && answers -H 127.0.0.1 -p "$port" && answers -s "$socket"; then
      echo "run.sh: corvaned is serving on TCP 127.0.0.1:$port and on the local socket $socket" >&2
      exit 0
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "run.sh: corvaned does not answer on both endpoints after 30 s (see its lines above)" >&2
      exit 1
    fi
    sleep 0.2
  done
) &

echo "run.sh: starting corvaned -c $run/corvane.conf (Ctrl-C stops it)" >&2
# tee -i: an interrupt stops the daemon, not the copy of its last lines.
exec "$bin/src/daemon/corvaned" -fg -c "$run/corvane.conf" "$@" 2> >(tee -i "$out" >&2)
