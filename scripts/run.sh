#!/usr/bin/env bash
# Builds corvaned and starts it in the foreground on the embedded default
# configuration (etc/corvane.conf), with its data under ./run/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release
exec build/release/src/daemon/corvaned "$@"
