#!/usr/bin/env bash
# tsa.sh: Clang's thread-safety analysis over every .cpp of src/, tools/, bench/ and
# tests/, syntax only (nothing is built or linked):
#   clang++ -fsyntax-only -Wthread-safety -Werror
# Each file is checked with the include roots, definitions and language standard it
# is built with, taken from build/release/compile_commands.json (the release tree is
# configured first when that file is missing). Fails when any file has a warning, or
# when a file is not in the compilation database. CLANGXX picks the compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
clang=${CLANGXX:-clang++}
jobs=${JOBS:-8}
db=build/release/compile_commands.json

[ -f "$db" ] || scripts/build.sh release --configure-only

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One line per file: the file, then its -I, -isystem, -D and -std flags, separated by
# tabs. A file built into several targets is checked with its first target's flags.
mapfile -t files < <(find src tools bench tests -name '*.cpp' | sort)
python3 - "$db" "$logs/flags" "${files[@]}" <<'EOF'
import json, os, shlex, sys

db, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
flags = {}
for entry in json.load(open(db)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]))
    if path in flags:
        continue
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    keep, i = [], 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D"):
            keep += args[i:i + 2]
            i += 1
        elif a.startswith(("-I", "-isystem", "-D", "-std=")):
            keep.append(a)
        i += 1
    flags[path] = keep
missing = [f for f in wanted if f not in flags]
if missing:
    sys.exit("tsa: not in %s (configure build/release again): %s" % (db, " ".join(missing)))
with open(out, "w") as f:
    for w in wanted:
        f.write("\t".join([w] + flags[w]) + "\n")
EOF

mapfile -t lines <"$logs/flags"
running=0
for i in "${!lines[@]}"; do
  IFS=$'\t' read -r -a entry <<<"${lines[$i]}"
  (
    rc=0
    "$clang" -fsyntax-only -Wthread-safety -Werror "${entry[@]:1}" "${entry[0]}" \
      >"$logs/$i" 2>&1 || rc=$?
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
  if [ "$(cat "$logs/$i.rc")" != 0 ] || [ -s "$logs/$i" ]; then
    echo "== ${files[$i]}" >&2
    cat "$logs/$i" >&2
    failed=$((failed + 1))
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "tsa: $failed of ${#files[@]} files fail the thread-safety analysis" >&2
  exit 1
fi
echo "tsa: ${#files[@]} files pass the thread-safety analysis"
