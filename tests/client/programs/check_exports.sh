#!/usr/bin/env bash
# check_exports.sh NM LIBRARY HEADER...: the library's visible symbols are the public
# API and nothing else: the dynamic symbols of a shared library, the global symbols
# of a static one. Every defined symbol must be a function the headers declare with
# CORVANE_API, or a member, vtable or type information of the exported classes (in a
# static library also the standard library's own template code, std::..., the same
# in every program); every function the headers declare must be there. Exits 1 and
# lists what is wrong otherwise.
set -euo pipefail
nm=$1
lib=$2
shift 2
classes='CorvaneToken|ClientToken|ClientItemInfo'
declared=$(grep -h 'CORVANE_API [^(]*(' "$@" | grep -v '^#' | grep -o 'CORVANE_API [^(]*(' |
           sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
if [[ $lib == *.a ]]; then
  exported=$("$nm" -g --defined-only -C "$lib" | awk 'NF >= 3' | cut -d' ' -f3- |
             { grep -Ev '^((typeinfo|typeinfo name|vtable) for )?std::' || [ $? -eq 1 ]; })
else
  exported=$("$nm" -D --defined-only -C "$lib" | cut -d' ' -f3-)
fi
status=0
while IFS= read -r sym; do
  [ -z "$sym" ] && continue
  if [[ $sym =~ ^(vtable|typeinfo|typeinfo\ name)\ for\ ($classes)$ ]]; then continue; fi
  if [[ $sym =~ ^($classes):: ]]; then continue; fi
  name=${sym%%(*}
  if ! grep -qx -- "$name" <<<"$declared"; then
    echo "exported but not public: $sym"
    status=1
  fi
done <<<"$exported"
names=$(sed -E 's/\(.*//' <<<"$exported" | sort -u)
while IFS= read -r name; do
  if ! grep -qx -- "$name" <<<"$names"; then
    echo "public but not exported: $name"
    status=1
  fi
done <<<"$declared"
[ $status -eq 0 ] && echo "$(wc -l <<<"$exported") exported symbols, all public"
exit $status
