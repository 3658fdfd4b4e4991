#!/usr/bin/env bash
# Builds corvaned and starts it in the foreground on the default configuration
# (etc/corvane.conf), with its data under ./run/: the configuration is written to
# run/corvane.conf with absolute paths, the cache roots are created, and the daemon
# serves at once. Arguments are passed to corvaned (e.g. -p 9000, -f).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release
run="$(pwd)/run"
# Paths in the configuration are single words of letters, digits and - . / : _
case "$run" in
  *[!A-Za-z0-9/._:-]*)
    echo "run.sh: $run contains characters a configuration path cannot hold" >&2
    exit 1 ;;
esac
mkdir -p "$run/memory" "$run/disk"
sed "s|@RUN@|$run|g" etc/corvane.conf > "$run/corvane.conf"
echo "run.sh: starting corvaned -c $run/corvane.conf (Ctrl-C stops it)" >&2
exec build/release/src/daemon/corvaned -fg -c "$run/corvane.conf" "$@"
