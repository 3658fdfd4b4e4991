#!/usr/bin/env bash
# format.sh [--check]: formats the C and C++ sources with clang-format (.clang-format
# at the top of the tree); with --check changes nothing and fails, naming the files,
# when any source is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*' 'include/*' 'tools/*' 'tests/*' 'bench/*' 'fuzz/*' \
                       'examples/*' | grep -E '\.(h|c|cpp)$')
if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "format.sh: not formatted (run scripts/format.sh):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  clang-format -i "${files[@]}"
fi
