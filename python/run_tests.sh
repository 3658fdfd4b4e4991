#!/usr/bin/env bash
# run_tests.sh BUILD_DIR: installs the Python client into a fresh virtual environment
# and runs its tests against BUILD_DIR's corvaned and corvanectl. Exit status 0 when
# every test passed.
#
# Needs Python 3.11 or later with its venv module (Debian: python3-venv); $PYTHON
# names another interpreter. Needs no network: the package builds with the standard
# library alone (build_backend/corvane_build.py).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
for tool in src/daemon/corvaned tools/corvanectl; do
  if [ ! -x "$build/$tool" ]; then
    echo "$0: $build/$tool is missing: build it first" >&2
    exit 2
  fi
done
python=${PYTHON:-python3}
if ! "$python" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
  echo "$0: $python is older than Python 3.11" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-pytest.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-cache-dir "$here"

# From the tests' own directory the installed package is the one imported, not the
# source tree.
cd "$here/tests"
CORVANE_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" -m unittest discover -s "$here/tests" -t "$here/tests" -p 'test_*.py'
