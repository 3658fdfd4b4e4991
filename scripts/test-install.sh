#!/usr/bin/env bash
# test-install.sh: tests what an operator installs, on the optimised build
# (build/release; the targets it needs are built first):
#   - cmake --install into a temporary prefix: the exact list of files, the unit,
#     the configuration and the files that must agree with it, pkg-config;
#   - every manual page renders with man -l without a warning, and the pages
#     name every configuration keyword, corvanectl command and bench option;
#   - systemd-analyze verify on the unit (skipped, and said so, when the command
#     is not installed);
#   - the installed daemon on the installed configuration (its paths moved into
#     the temporary directory, port 0), used through the installed tools and the
#     installed library (pkg-config and CMake consumers), stopped by corvanectl;
#   - scripts/package.sh: the exact contents and the control data of each package;
#   - scripts/run.sh: the path check before any build, the line naming both
#     endpoints, comments left alone by the @RUN@ substitution.
# Every wait is bounded. Exit status 1 when any check failed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$repo/build/release

scripts/build.sh release --target corvaned corvanectl corvane-bench libcorvane_shared \
  libcorvane_static corvane_man >/dev/null

work=$(mktemp -d)
started=()  # processes this script started, killed if still there at the end
cleanup() {
  local p
  for p in "${started[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# same_list DESCRIPTION EXPECTED ACTUAL: both files sorted; the difference shown.
same_list() {
  if diff -u <(sort "$2") <(sort "$3") >"$work/diff"; then
    pass "$1"
  else
    fail "$1 (- expected, + found):"
    sed 's/^/     /' "$work/diff"
  fi
}
# wait_for SECONDS COMMAND...: polls the command until it succeeds; false after
# SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
# wait_exit SECONDS PID: waits for a child to end; its exit status, or 124 when it
# is still running after SECONDS.
wait_exit() {
  wait_for "$1" eval '! kill -0 '"$2"' 2>/dev/null' || return 124
  local rc=0
  wait "$2" || rc=$?
  return "$rc"
}
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

version=$(cache_value CMAKE_PROJECT_VERSION)
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
build_type=$(cache_value CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')
unitdir=$(cache_value CORVANE_SYSTEMD_UNITDIR)
sysusersdir=$(cache_value CORVANE_SYSUSERSDIR)
tmpfilesdir=$(cache_value CORVANE_TMPFILESDIR)
for v in version libdir build_type unitdir sysusersdir tmpfilesdir; do
  [ -n "${!v}" ] || { echo "test-install: $v not found in $build/CMakeCache.txt" >&2; exit 1; }
done
# An absolute directory would be installed outside the temporary prefix.
for v in CMAKE_INSTALL_SYSCONFDIR CMAKE_INSTALL_LIBDIR CORVANE_SYSTEMD_UNITDIR CORVANE_SYSUSERSDIR \
         CORVANE_TMPFILESDIR; do
  case "$(cache_value "$v")" in
    /*) echo "test-install: $build has $v=$(cache_value "$v"), which installs outside any" \
             "prefix; the test needs a build that installs under its prefix" >&2
        exit 1 ;;
  esac
done

# ---- The installed tree ------------------------------------------------------------
echo "== cmake --install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
# The files of each component under the prefix P (the configuration directory
# E: P/etc, or /etc for a package).
in_prefix() { case "$2" in /*) echo "$2" ;; *) echo "$1/$2" ;; esac; }
server_files() {
  cat <<EOF
$2/corvane/corvane.conf
$2/logrotate.d/corvane
$(in_prefix "$1" "$unitdir")/corvaned.service
$(in_prefix "$1" "$sysusersdir")/corvane.conf
$(in_prefix "$1" "$tmpfilesdir")/corvane.conf
$1/bin/corvane-bench
$1/bin/corvanectl
$1/sbin/corvaned
$1/share/doc/corvaned/copyright
$1/share/man/man1/corvane-bench.1.gz
$1/share/man/man1/corvanectl.1.gz
$1/share/man/man5/corvane.conf.5.gz
$1/share/man/man8/corvaned.8.gz
EOF
}
library_files() {
  cat <<EOF
$1/$libdir/libcorvane.so.0
$1/$libdir/libcorvane.so.$version
$1/share/doc/libcorvane0/copyright
EOF
}
dev_files() {
  cat <<EOF
$1/include/corvane/admin.h
$1/include/corvane/corvane.h
$1/include/corvane/corvane_c.h
$1/include/corvane/status.h
$1/include/corvane/types.h
$1/$libdir/cmake/corvane/corvaneConfig.cmake
$1/$libdir/cmake/corvane/corvaneConfigVersion.cmake
$1/$libdir/cmake/corvane/corvaneTargets-$build_type.cmake
$1/$libdir/cmake/corvane/corvaneTargets.cmake
$1/$libdir/libcorvane.a
$1/$libdir/libcorvane.so
$1/$libdir/pkgconfig/corvane.pc
$1/share/doc/corvane/examples/put_get.c
$1/share/doc/corvane/examples/put_get.cpp
$1/share/doc/libcorvane-dev/copyright
$1/share/man/man3/libcorvane.3.gz
EOF
}
# An absolute systemd directory lies outside the prefix: not in the tree.
{
  server_files . ./etc
  library_files .
  dev_files .
} | grep -v '^/' | sed 's|^\./||' >"$work/expected-tree"
(cd "$prefix" && find . ! -type d | sed 's|^\./||') >"$work/tree"
same_list "the installed tree holds exactly the expected files" "$work/expected-tree" "$work/tree"

for f in sbin/corvaned bin/corvanectl bin/corvane-bench; do
  check "$f is executable" test -x "$prefix/$f"
done
check "libcorvane.so links to the soname, the soname to the library" \
  test "$(readlink "$prefix/$libdir/libcorvane.so")" = libcorvane.so.0 -a \
  "$(readlink "$prefix/$libdir/libcorvane.so.0")" = "libcorvane.so.$version"
check "the shared library's soname is libcorvane.so.0" \
  eval "readelf -d '$prefix/$libdir/libcorvane.so.$version' | grep -q 'SONAME.*\[libcorvane.so.0\]'"

unit=$(in_prefix "$prefix" "$unitdir")/corvaned.service
conf=$prefix/etc/corvane/corvane.conf
tmpfiles=$(in_prefix "$prefix" "$tmpfilesdir")/corvane.conf
sysusers=$(in_prefix "$prefix" "$sysusersdir")/corvane.conf
logrotate=$prefix/etc/logrotate.d/corvane

check "the unit starts the installed daemon on the installed configuration" \
  grep -qxF "ExecStart=$prefix/sbin/corvaned -fg -c $conf" "$unit"
check "the unit has no placeholder left" eval "! grep -q '@[A-Z_]*@' '$unit'"
check "the unit is Type=notify, runs as corvane and puts the socket in /run/corvane" \
  eval "grep -qx 'Type=notify' '$unit' && grep -qx 'User=corvane' '$unit' &&
        grep -qx 'Environment=TMP=/run/corvane' '$unit' && grep -qx 'RuntimeDirectory=corvane' '$unit'"
check "reload sends SIGHUP to the daemon" grep -qxF 'ExecReload=/bin/kill -HUP $MAINPID' "$unit"
check "the installed configuration is the shipped one" cmp -s packaging/corvane.conf "$conf"
# Installing again over an edited configuration keeps it and puts the shipped one
# next to it; the copy of this run is restored afterwards.
cp "$conf" "$work/conf.shipped"
echo "# edited" >>"$conf"
cmake --install "$build" --prefix "$prefix" --component daemon >"$work/reinstall.log"
check "installing again keeps an edited configuration" grep -qx '# edited' "$conf"
check "and puts the shipped one next to it (corvane.conf.dist)" \
  cmp -s packaging/corvane.conf "$prefix/etc/corvane/corvane.conf.dist"
mv "$work/conf.shipped" "$conf"
rm -f "$prefix/etc/corvane/corvane.conf.dist"

# The configuration, the unit, tmpfiles.d and logrotate must agree: every cache
# root is a state directory the unit and tmpfiles.d create, the log lies in the
# unit's logs directory and is rotated by logrotate with a reload.
state_dirs=" $(sed -n 's/^StateDirectory=//p' "$unit") "
logs_dir=$(sed -n 's/^LogsDirectory=//p' "$unit")
roots=$(sed -n 's/^[[:space:]]*root[[:space:]]*=[[:space:]]*\([^[:space:]#]*\).*/\1/p' "$conf")
check "the configuration has cache roots" test -n "$roots"
for root in $roots; do
  rel=${root#/var/lib/}
  check "root $root is created by the unit's StateDirectory" \
    eval "[[ '$root' == /var/lib/* && '$state_dirs' == *' $rel '* ]]"
done
log=$(sed -n 's/^[[:space:]]*log[[:space:]]*=[[:space:]]*\([^[:space:]#]*\).*/\1/p' "$conf")
check "the log ($log) lies in the unit's logs directory" test "$(dirname "$log")" = "/var/log/$logs_dir"
check "the daemon leaves the log's rotation to logrotate (wrap-log = no)" \
  grep -Eq '^[[:space:]]*wrap-log[[:space:]]*=[[:space:]]*no' "$conf"

# systemd's own tools applied to a scratch root: the user they create, the
# directories they make. They set owners, so they need root; without them, or
# without root, the files are read instead (and that is said).
sysroot=$work/sysroot
mkdir -p "$sysroot/etc"
if [ "$(id -u)" = 0 ] && command -v systemd-sysusers >/dev/null 2>&1 &&
   command -v systemd-tmpfiles >/dev/null 2>&1; then
  check "systemd-sysusers accepts the sysusers.d entry" \
    eval "systemd-sysusers --root='$sysroot' '$sysusers' >/dev/null 2>&1"
  entry=$(grep '^corvane:' "$sysroot/etc/passwd" || true)
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  check "it creates corvane as a system user without a login, home /var/lib/corvane ($entry)" \
    eval "[ -n '$uid' ] && [ '$uid' -lt 1000 ] && [ '$home' = /var/lib/corvane ] &&
          [[ '$shell' == */nologin ]]"
  check "systemd-tmpfiles accepts the tmpfiles.d entry" \
    eval "systemd-tmpfiles --root='$sysroot' --create '$tmpfiles' >/dev/null 2>&1"
  for dir in $roots "$(dirname "$log")"; do
    check "it makes $dir, mode 750, owned by corvane" \
      test "$(stat -c '%u:%g %a' "$sysroot$dir" 2>/dev/null)" = "$uid:$gid 750"
  done
else
  echo "skip systemd-sysusers and systemd-tmpfiles: not installed, or not root; reading the files instead"
  check "sysusers.d creates the system user corvane" grep -q '^u corvane ' "$sysusers"
  for dir in $roots "$(dirname "$log")"; do
    check "tmpfiles.d makes $dir, mode 750, owned by corvane" \
      grep -Eq "^d[[:space:]]+$dir[[:space:]]+0750[[:space:]]+corvane[[:space:]]+corvane" "$tmpfiles"
  done
fi

# logrotate's reading of the file, with the paths moved into the scratch root and
# the owner corvane (not a user of this machine) replaced by this user.
if command -v logrotate >/dev/null 2>&1; then
  me="$(id -un) $(id -gn)"
  mkdir -p "$work/lr/log"
  sed "s|/var/log/corvane|$work/lr/log|g; s|corvane corvane|$me|g" "$logrotate" >"$work/lr/conf"
  chmod 644 "$work/lr/conf"
  echo line >"$work/lr/log/$(basename "$log")"
  lr=$(logrotate -d -f -s "$work/lr/state" "$work/lr/conf" 2>&1 || true)
  check "logrotate reads the file without an error" eval "! grep -qi 'error' <<<\"\$lr\""
  check "logrotate would rotate the log and then reload the service" \
    eval "grep -q 'rotating log $work/lr/log/$(basename "$log")' <<<\"\$lr\" &&
          grep -q 'systemctl reload corvaned.service' <<<\"\$lr\""
else
  echo "skip logrotate -d: logrotate is not installed; reading the file instead"
  check "logrotate rotates the log and reloads the service after it" \
    eval "awk -v path='$log' '\$1 == path && \$2 == \"{\" { inside = 1 }
          inside && /systemctl reload corvaned.service/ { found = 1 }
          inside && /^}/ { inside = 0 } END { exit !found }' '$logrotate'"
fi

pc() { PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config "$@" corvane; }
check "pkg-config gives the project's version" test "$(pc --modversion)" = "$version"
# The .pc file finds the prefix from its own place: -I and -L name prefix/include
# and prefix/libdir once resolved.
pc_dir() { pc "$1" | tr ' ' '\n' | sed -n "s|^$2||p" | head -n 1 | xargs -r realpath; }
check "pkg-config points into the prefix" \
  eval "[ '$(pc_dir --cflags -I)' = '$prefix/include' ] && [ '$(pc_dir --libs -L)' = '$prefix/$libdir' ] &&
        pc --libs | grep -qw -- -lcorvane"

# ---- Manual pages ------------------------------------------------------------------
echo "== manual pages"
render() { MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E ascii -l "$1"; }
for page in "$prefix"/share/man/man*/*; do
  name=$(basename "$page" .gz)
  warnings=$(render "$page" 2>&1 >/dev/null) || true
  check "$name renders without a warning" test -z "$warnings"
  [ -z "$warnings" ] || echo "$warnings" | sed 's/^/     /' >&2
  check "$name has a NAME and a DESCRIPTION" \
    eval "render '$page' 2>/dev/null | grep -qx 'NAME' && render '$page' 2>/dev/null | grep -qx 'DESCRIPTION'"
done
render "$prefix/share/man/man5/corvane.conf.5.gz" >"$work/conf.txt" 2>/dev/null
# The keywords the scanner knows (its words that begin a statement, not the
# values and booleans), each documented as "keyword = ...".
grep -o '{"[a-z][a-z-]*", *[A-Z_]*' src/config/Scanner.cpp | sed 's/{"\([^"]*\)", *\(.*\)/\1 \2/' |
  grep -Ev ' (XBOOLEAN|MAIN_STANZA|SYNC_ALL|SYNC_DATA_ONLY|SYNC_DEPENDENCIES_ONLY|SYNC_WARM|SYNC_HOT|SYNC_COLD|SYNC_DISK)$' |
  cut -d' ' -f1 >"$work/keywords"
check "the scanner's keywords were found" test "$(wc -l <"$work/keywords")" -ge 30
missing=""
while read -r k; do grep -Eq "^ +$k = " "$work/conf.txt" || missing="$missing $k"; done <"$work/keywords"
check "corvane.conf(5) describes every keyword${missing:+ (missing:$missing)}" test -z "$missing"
render "$prefix/share/man/man1/corvanectl.1.gz" >"$work/ctl.txt" 2>/dev/null
missing=""
for c in $("$prefix/bin/corvanectl" --help | sed -n 's/^  \([a-z][a-z-]*\)\b.*/\1/p'); do
  grep -Eq "^ +$c( |$)" "$work/ctl.txt" || missing="$missing $c"
done
check "corvanectl(1) describes every command of corvanectl --help${missing:+ (missing:$missing)}" \
  test -z "$missing"
render "$prefix/share/man/man1/corvane-bench.1.gz" >"$work/bench.txt" 2>/dev/null
missing=""
for o in $("$prefix/bin/corvane-bench" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -qe "$o" "$work/bench.txt" || missing="$missing $o"
done
check "corvane-bench(1) describes every option of corvane-bench --help${missing:+ (missing:$missing)}" \
  test -z "$missing"

# ---- The unit, as systemd reads it ---------------------------------------------------
echo "== systemd-analyze verify"
if command -v systemd-analyze >/dev/null 2>&1; then
  # MANPATH: the unit's Documentation= pages are looked up among the installed ones.
  verify=$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" 2>&1) && rc=0 || rc=$?
  check "systemd-analyze verify accepts the unit without a message" test "$rc" = 0 -a -z "$verify"
  [ -z "$verify" ] || echo "$verify" | sed 's/^/     /' >&2
else
  echo "skip systemd-analyze verify: systemd-analyze is not installed"
fi

# ---- The installed daemon on the installed configuration -----------------------------
echo "== the installed daemon, configuration, tools and library"
state=$work/state
logs=$work/log
export TMP=$work/run  # the daemon's and the clients' local socket: $TMP/zilk_corvane
mkdir -p "$TMP" "$logs"
for root in $roots; do mkdir -p "$state/${root#/var/lib/corvane/}"; done
sed "s|/var/lib/corvane|$state|g; s|/var/log/corvane|$logs|g" "$conf" >"$work/corvane.conf"
daemon_log=$logs/$(basename "$log")
"$prefix/sbin/corvaned" -fg -c "$work/corvane.conf" -p 0 >"$work/daemon.out" 2>&1 &
daemon=$!
started+=("$daemon")
# Until the port is logged, or the daemon has ended.
reported() { grep -qs 'Bound to port [0-9]' "$daemon_log" || ! kill -0 "$daemon" 2>/dev/null; }
if ! wait_for 30 reported || ! grep -qs 'Bound to port [0-9]' "$daemon_log"; then
  fail "the installed daemon did not report its port (within 30 s); its output:"
  cat "$daemon_log" "$work/daemon.out" 2>/dev/null | sed 's/^/     /' >&2
  echo "test-install: $failures check(s) failed" >&2
  exit 1
fi
port=$(sed -n 's/.*Bound to port \([0-9]*\).*/\1/p' "$daemon_log" | head -n 1)
pass "the installed daemon started on the installed configuration (port $port)"
for cache in $(sed -n 's/^\([A-Za-z_./][A-Za-z0-9_./-]*\) {.*/\1/p' "$conf" | grep -vx cache-manager); do
  check "cache $cache started" grep -q "($cache *) Cache starting cold" "$daemon_log"
done
check "no cache failed to start" eval "! grep -q 'Cannot start cache' '$daemon_log'"

ctl() { "$prefix/bin/corvanectl" -t 10 -H 127.0.0.1 -p "$port" "$@"; }
head -c 100000 /dev/urandom >"$work/item"
check "corvanectl stores a 100000-byte item in the disk cache" eval "ctl put disk big '$work/item' >/dev/null"
check "the item lies in a file under the disk cache's root" \
  eval "find '$state/disk' -type f -size +90k | grep -q ."
check "corvanectl gets it back byte for byte" \
  eval "ctl get disk big '$work/item.back' && cmp -s '$work/item' '$work/item.back'"
check "corvanectl stores and gets an item of the memory cache over the local socket" \
  eval "echo hello | '$prefix/bin/corvanectl' -t 10 put memory greeting >/dev/null &&
        test \"\$('$prefix/bin/corvanectl' -t 10 get memory greeting)\" = hello"
check "statistics switched on write to the configured stat-file" \
  eval "ctl statistics memory on --interval 1 >/dev/null &&
        wait_for 30 grep -qs '^[0-9/]* [0-9:]* memory [0-9]' '$logs/memory.stat'"
ctl statistics memory off >/dev/null || true
check "the transaction log of the disk cache is written once switched on" \
  eval "ctl tranlog disk on >/dev/null && ctl purge disk big >/dev/null &&
        wait_for 30 test -s '$logs/disk.tran'"

# A program built against the installed library: with pkg-config (shared, found
# through LD_LIBRARY_PATH) and with the CMake package (static).
example=$repo/tools/example_put_get.cpp
check "a program builds against the installed library with pkg-config" \
  eval "g++ -std=c++20 '$example' \$(pc --cflags --libs) -o '$work/example-shared' 2>'$work/gxx.log'"
check "it links the shared library by its soname" \
  eval "readelf -d '$work/example-shared' | grep -q 'NEEDED.*\[libcorvane.so.0\]'"
check "it round-trips an item through the daemon over TCP" \
  eval "LD_LIBRARY_PATH='$prefix/$libdir' '$work/example-shared' 127.0.0.1 '$port' memory >/dev/null"
check "the installed C example builds as strict C11 and round-trips an item" \
  eval "gcc -std=c11 -Wall -Wextra -Werror -pedantic '$prefix/share/doc/corvane/examples/put_get.c' \
          \$(pc --cflags --libs) -o '$work/example-c' 2>'$work/gcc.log' &&
        LD_LIBRARY_PATH='$prefix/$libdir' '$work/example-c' 127.0.0.1 '$port' memory >/dev/null"
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(corvane REQUIRED)
add_executable(example_static example.cpp)
target_link_libraries(example_static PRIVATE corvane::corvane_static)
add_executable(example_shared example.cpp)
target_link_libraries(example_shared PRIVATE corvane::corvane)
EOF
cp "$example" "$work/consumer/example.cpp"
check "a CMake project builds against the installed package (corvane::corvane, corvane::corvane_static)" \
  eval "cmake -S '$work/consumer' -B '$work/consumer/build' -G Ninja -DCMAKE_PREFIX_PATH='$prefix' \
          >'$work/consumer.log' 2>&1 && cmake --build '$work/consumer/build' >>'$work/consumer.log' 2>&1"
check "the static build round-trips an item over the local socket" \
  eval "'$work/consumer/build/example_static' localhost 0 disk >/dev/null"
check "the shared build finds the library through its build rpath and round-trips an item" \
  eval "'$work/consumer/build/example_shared' 127.0.0.1 '$port' disk >/dev/null"

check "the installed corvanectl shuts the daemon down through the local socket" \
  eval "'$prefix/bin/corvanectl' -t 30 shutdown >/dev/null"
rc=0
wait_exit 30 "$daemon" || rc=$?
check "the daemon ended with status 0 (status $rc)" test "$rc" = 0
unset TMP

# ---- Packages --------------------------------------------------------------------------
echo "== Debian packages (scripts/package.sh)"
packages=$work/packages
scripts/package.sh "$packages" >"$work/package.log" 2>&1 || {
  cat "$work/package.log" >&2
  fail "scripts/package.sh failed"
}
deb_version="$version-1"
arch=$(dpkg --print-architecture)
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|'; }
field() { dpkg-deb -f "$1" "$2"; }
server=$packages/corvaned_${deb_version}_$arch.deb
library=$packages/libcorvane0_${deb_version}_$arch.deb
dev=$packages/libcorvane-dev_${deb_version}_$arch.deb
for p in "$server" "$library" "$dev"; do check "$(basename "$p") was built" test -f "$p"; done
if [ -f "$server" ] && [ -f "$library" ] && [ -f "$dev" ]; then
  # In a package the prefix is /usr and the configuration directory /etc.
  server_files /usr /etc >"$work/expected-server"
  library_files /usr >"$work/expected-library"
  dev_files /usr >"$work/expected-dev"
  contents "$server" >"$work/server"
  contents "$library" >"$work/library"
  contents "$dev" >"$work/dev"
  same_list "corvaned holds the daemon, tools, unit, configuration and their pages" \
    "$work/expected-server" "$work/server"
  same_list "libcorvane0 holds the shared library" "$work/expected-library" "$work/library"
  same_list "libcorvane-dev holds headers, static library, pkg-config, CMake package, libcorvane(3)" \
    "$work/expected-dev" "$work/dev"

  check "corvaned and libcorvane0 depend on libtirpc3" \
    eval "[[ '$(field "$server" Depends)' == *libtirpc3* && '$(field "$library" Depends)' == *libtirpc3* ]]"
  check "libcorvane-dev depends on its libcorvane0 and on libtirpc-dev" \
    eval "[[ '$(field "$dev" Depends)' == *'libcorvane0 (= $deb_version)'* &&
            '$(field "$dev" Depends)' == *libtirpc-dev* ]]"
  check "each package has a description" \
    eval "[[ '$(field "$server" Description)' != *CMake* && -n '$(field "$library" Description)' &&
            -n '$(field "$dev" Description)' ]]"
  mkdir -p "$work/control"
  dpkg-deb -e "$server" "$work/control"
  printf '%s\n' /etc/corvane/corvane.conf /etc/logrotate.d/corvane >"$work/expected-conffiles"
  same_list "corvaned marks its configuration and logrotate file as conffiles" \
    "$work/expected-conffiles" "$work/control/conffiles"
  for s in postinst prerm postrm; do
    check "corvaned's $s is an executable shell script that parses" \
      eval "test -x '$work/control/$s' && sh -n '$work/control/$s'"
  done
  # postinst run with stand-ins for every command it may call (they only note
  # their arguments): with systemd's tools it hands them the package's sysusers.d
  # and tmpfiles.d files; without them it makes the user and every directory the
  # configuration needs itself.
  stubs=$work/postinst-stubs
  mkdir -p "$stubs/systemd" "$stubs/plain"
  for c in systemd-sysusers systemd-tmpfiles systemctl getent useradd install; do
    for d in systemd plain; do
      case "$d:$c" in plain:systemd-*) continue ;; esac
      printf '#!/bin/sh\necho "%s $*" >>"%s"\n[ %s != getent ]\n' "$c" "$stubs/$d.log" "$c" \
        >"$stubs/$d/$c"
      chmod +x "$stubs/$d/$c"
    done
  done
  for d in systemd plain; do
    PATH=$stubs/$d /bin/sh "$work/control/postinst" configure >/dev/null 2>&1 ||
      fail "postinst configure failed with the $d stand-ins"
  done
  check "postinst hands systemd-sysusers and systemd-tmpfiles the package's files" \
    eval "grep -qx 'systemd-sysusers corvane.conf' '$stubs/systemd.log' &&
          grep -qx 'systemd-tmpfiles --create corvane.conf' '$stubs/systemd.log' &&
          grep -qx '$(in_prefix /usr "$sysusersdir")/corvane.conf' '$work/server' &&
          grep -qx '$(in_prefix /usr "$tmpfilesdir")/corvane.conf' '$work/server' &&
          ! grep -q useradd '$stubs/systemd.log'"
  check "postinst without systemd-sysusers adds the system user corvane with useradd" \
    eval "grep -q '^useradd --system .* corvane\$' '$stubs/plain.log'"
  for dir in $roots "$(dirname "$log")"; do
    check "postinst without systemd-tmpfiles makes $dir for corvane" \
      grep -q "^install -d .*-o corvane -g corvane $dir\$" "$stubs/plain.log"
  done
  check "libcorvane0 declares its shlibs" \
    eval "dpkg-deb -I '$library' shlibs | grep -q '^libcorvane 0 libcorvane0 '"
  check "the packaged unit starts /usr/sbin/corvaned on /etc/corvane/corvane.conf" \
    eval "dpkg-deb --fsys-tarfile '$server' | tar -xO '.$(in_prefix /usr "$unitdir")/corvaned.service' |
          grep -qxF 'ExecStart=/usr/sbin/corvaned -fg -c /etc/corvane/corvane.conf'"
  check "the packaged binaries are stripped" \
    eval "dpkg-deb --fsys-tarfile '$server' | tar -xO ./usr/sbin/corvaned >'$work/corvaned' &&
          file '$work/corvaned' | grep -q ', stripped'"
fi

# ---- scripts/run.sh ------------------------------------------------------------------
echo "== scripts/run.sh"
# A directory a configuration path cannot name is refused before anything is built:
# the cmake on PATH here only leaves a mark.
mkdir -p "$work/stub"
printf '#!/bin/sh\ntouch "%s"\n' "$work/cmake-ran" >"$work/stub/cmake"
chmod +x "$work/stub/cmake"
rc=0
CORVANE_RUN_DIR="$work/a b" PATH="$work/stub:$PATH" scripts/run.sh >"$work/badpath.out" 2>&1 || rc=$?
check "run.sh refuses a run directory with a space, exit 1 (status $rc)" test "$rc" = 1
check "and says why" grep -q 'contains characters a configuration path cannot hold' "$work/badpath.out"
check "and builds nothing first" test ! -e "$work/cmake-ran"

rundir=$work/rundir
mkdir -p "$work/runsock"
TMP=$work/runsock CORVANE_RUN_DIR=$rundir scripts/run.sh -p 0 >"$work/run.out" 2>&1 &
runner=$!
started+=("$runner")
serving() { grep -q 'run.sh: corvaned is serving' "$work/run.out" || ! kill -0 "$runner" 2>/dev/null; }
if wait_for 90 serving && grep -q 'run.sh: corvaned is serving' "$work/run.out"; then
  run_port=$(sed -n 's/.*Bound to port \([0-9]*\).*/\1/p' "$work/run.out" | head -n 1)
  check "run.sh names the TCP endpoint and the socket once the daemon serves" \
    grep -qxF "run.sh: corvaned is serving on TCP 127.0.0.1:$run_port and on the local socket $work/runsock/zilk_corvane" \
    "$work/run.out"
  # A comment runs from the first "#" of its line.
  check "the @RUN@ substitution leaves every comment as written" \
    eval "diff <(sed -n 's/^[^#]*#/#/p' etc/corvane.conf) <(sed -n 's/^[^#]*#/#/p' '$rundir/corvane.conf') >/dev/null"
  check "and replaces @RUN@ in every statement" \
    eval "! sed 's/#.*//' '$rundir/corvane.conf' | grep -q '@RUN@' &&
          grep -q '^[[:space:]]*home = $rundir\$' '$rundir/corvane.conf'"
  TMP=$work/runsock "$build/tools/corvanectl" -t 30 shutdown >/dev/null || true
  rc=0
  wait_exit 30 "$runner" || rc=$?
  check "the daemon run.sh started stops on the shutdown command, status 0 (status $rc)" test "$rc" = 0
else
  fail "run.sh did not report both endpoints (within 90 s); its output:"
  sed 's/^/     /' "$work/run.out" >&2
fi
kill "$runner" 2>/dev/null || true
wait_exit 30 "$runner" >/dev/null 2>&1 || true

if [ "$failures" -ne 0 ]; then
  echo "test-install: $failures check(s) failed" >&2
  exit 1
fi
echo "test-install: every check passed"
