#!/usr/bin/env bash
# Runs the quick start of README.md as written, on a fresh copy of the
# sources: the ```sh blocks of its "Quick start" section, in order, in one
# shell started in the copy's root, with a home folder of its own. Then the
# files it promises are there: a stripped ~/.local/bin/kivot and its manual
# page, letter.QVF, and the rebuilt LETTER.TXT equal to letter.txt; and the
# status lines the README shows were written.
# Usage: readme_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kivot-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$source_dir/tests/install/common.sh"

# The sources as a fresh clone has them (with the working tree's changes);
# without git, everything but the build folders.
copy=$work/kivot
mkdir -p "$copy" "$work/home"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} sh -c 'test -e "$1" && printf "%s\0" "$1"' _ {}) |
    tar -C "$source_dir" --null -T - -cf - | tar -C "$copy" -xf -
else
  tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$copy" -xf -
fi

script=$work/quickstart.sh
awk '/^## /{inside = ($0 == "## Quick start")} inside && /^```/{block = !block && $0 == "```sh"; next}
     inside && block' "$source_dir/README.md" >"$script"
grep -q 'kivot c ' "$script" && grep -q 'kivot x ' "$script" ||
  fail "the quick start has no kivot c and kivot x to run: $(cat "$script")"

if (cd "$copy" && HOME=$work/home bash -e "$script" >"$work/run.log" 2>&1); then
  home=$work/home/.local
  [ -x "$home/bin/kivot" ] || fail "no ~/.local/bin/kivot"
  [ -f "$home/share/man/man1/kivot.1" ] || fail "no ~/.local/share/man/man1/kivot.1"
  if [ -x "$home/bin/kivot" ] && have readelf binutils; then
    readelf -S "$home/bin/kivot" | grep -q '\.symtab' && fail "the installed kivot is not stripped"
  fi
  letters=$copy/letters
  [ -f "$letters/letter.QVF" ] || fail "no letters/letter.QVF"
  if [ -f "$letters/copy/LETTER.TXT" ]; then
    cmp -s "$letters/copy/LETTER.TXT" "$letters/letter.txt" ||
      fail "the rebuilt LETTER.TXT differs from letter.txt"
  else
    fail "no letters/copy/LETTER.TXT"
  fi
  # Standard output is no terminal here, so its names come at its end, not
  # after "Packing......" and "UnPacking....".
  for shown in 'USAGE ]   Kivot  <COMMAND>  QvfFName  OldFName  NewFName' 'LETTER.QVF' \
    'Packing......   ' '(0019)-(0002)  Done.   ( 45%)' 'UnPacking....' \
    "     ->      $letters/copy/LETTER.TXT"; do
    grep -qF -- "$shown" "$work/run.log" || fail "the quick start did not show: $shown"
  done
else
  fail "the quick start failed as written:
$(cat "$script")
--- its output:
$(cat "$work/run.log")"
fi

finish "README quick start"
