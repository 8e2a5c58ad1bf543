#!/usr/bin/env bash
# What the shared library shows other programs: its SONAME is
# libkivot.so.MAJOR, and the symbols it exports are exactly the functions
# that kivot_c.h declares KIVOT_API, each under the version KIVOT_MAJOR,
# and nothing else: no C++ symbol, no variable, nothing of the runtime it
# links. It has no text relocations (its code is position independent).
# Usage: exports_test.sh LIBRARY HEADER MAJOR
# Exit status 0 when all passed, 1 on a failure, 77 when readelf and nm
# (binutils) are not there.
set -uo pipefail

library=$1
header=$2
major=$3
for tool in readelf nm; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "SKIP: no $tool (Debian package binutils)" >&2
    exit 77
  fi
done
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

dynamic=$(readelf -d "$library") || fail "readelf -d $library"
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
[ "$soname" = "libkivot.so.$major" ] || fail "the SONAME is '$soname', not libkivot.so.$major"
grep -q '(TEXTREL)' <<<"$dynamic" && fail "the library has text relocations"

# The header's declarations, its preprocessor lines left out and the rest
# joined into one line: the name before the "(" of each KIVOT_API
# declaration.
declared=$(grep -v '^[[:space:]]*#' "$header" | tr '\n' ' ' | grep -o 'KIVOT_API [^(;]*(' |
  sed -E 's/.*[^A-Za-z0-9_]([A-Za-z0-9_]+)\($/\1/' | LC_ALL=C sort)
[ -n "$declared" ] || fail "no KIVOT_API declaration found in $header"
others=$(grep -v '^kivot_' <<<"$declared")
[ -z "$others" ] || fail "$header declares functions not named kivot_*: $others"

# Defined dynamic symbols: "VALUE TYPE NAME@@VERSION"; the version's own
# entry (type A) aside.
exported=$(nm -D --defined-only "$library") || fail "nm -D $library"
versions=$(awk '$2 == "A" {print $3}' <<<"$exported")
[ "$versions" = "KIVOT_$major" ] || fail "the library defines the versions: $versions"
symbols=$(awk '$2 != "A" {print $3}' <<<"$exported")
unversioned=$(grep -v "@@KIVOT_$major\$" <<<"$symbols")
[ -z "$unversioned" ] || fail "exported outside the version KIVOT_$major: $unversioned"
names=$(sed 's/@.*//' <<<"$symbols" | LC_ALL=C sort)
[ "$names" = "$declared" ] || fail "the exported symbols are not the functions of kivot_c.h
(< declared, > exported):
$(diff <(echo "$declared") <(echo "$names"))"
cplusplus=$(grep '^_Z' <<<"$names")
[ -z "$cplusplus" ] || fail "C++ symbols exported: $cplusplus"
not_functions=$(awk '$2 != "A" && $2 != "T" {print $2, $3}' <<<"$exported")
[ -z "$not_functions" ] || fail "exported symbols that are not functions: $not_functions"

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "libkivot: SONAME $soname, exports the $(wc -l <<<"$names") functions of kivot_c.h alone"
