#!/usr/bin/env bash
# package.sh [OUTDIR]: builds the Debian packages corvaned, libcorvane0 and
# libcorvane-dev from the optimised build (build/release) into OUTDIR (default
# build/packages). Only what the packages hold is built: the daemon, the tools,
# the client library and the manual pages.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/packages}
scripts/deps.sh
scripts/build.sh release --target corvaned corvanectl corvane-bench libcorvane_shared \
  libcorvane_static corvane_man >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.deb
# cpack installs each component into a staging tree of its own under $out.
(cd build/release && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
  cat "$out/cpack.log" >&2
  echo "package.sh: cpack failed" >&2
  exit 1
}
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
