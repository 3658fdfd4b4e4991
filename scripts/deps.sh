#!/usr/bin/env bash
# Installs the Debian packages corvane needs to build and test, when any is missing.
set -euo pipefail
# python3 reads the compilation database for the thread-safety analysis and runs the
# Python client's tests (python3-venv: their virtual environment); clang's runtime
# libraries (libclang-rt-14-dev) hold libFuzzer and the sanitizers of the fuzz targets
# (scripts/fuzz.sh); dpkg-dev and file: scripts/package.sh (dpkg-shlibdeps); man-db:
# the install test renders the manual pages with man -l; clang-format: scripts/format.sh.
pkgs=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev python3 python3-venv pkg-config
  libtirpc-dev libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev file man-db)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
