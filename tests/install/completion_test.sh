#!/usr/bin/env bash
# The bash completion of completion/kivot, as bash runs it: sourced into
# `bash --norc` (with set -u, so that no unset variable goes unnoticed), it
# registers itself for kivot; then, for each command line of the table below,
# typed in a scratch folder up to the cursor, the completion function gets
# COMP_WORDS and COMP_CWORD as bash sets them and must leave in COMPREPLY
# exactly the candidates of the table: command letters and options where the
# command goes, QVF files (.QVF in any letter case) and folders where a QVF
# name goes, any file where another name goes, and nothing past the last name.
# Usage: completion_test.sh SOURCE_DIR
# Exit status 0 when all passed, 1 on a failure.
set -uo pipefail

source_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kivot-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$source_dir/tests/install/common.sh"
script=$source_dir/completion/kivot

place=$work/place
mkdir -p "$place/sub/deeper"
touch "$place/DIFF.QVF" "$place/patch.qvf" "$place/Mixed.Qvf" "$place/my patch.qvf" \
  "$place/old.txt" "$place/new.txt" "$place/notes.QVF.bak" "$place/qvf" \
  "$place/sub/inner.QVF" "$place/sub/inner.txt"

registered=$(bash --norc -c '. "$1" && complete -p kivot' _ "$script" 2>&1)
function=$(sed -n 's/^complete -F \([^ ]*\) kivot$/\1/p' <<<"$registered")
[ -n "$function" ] || {
  fail "sourcing completion/kivot does not register a function for kivot: $registered"
  finish "bash completion"
}

# check LINE EXPECTED: LINE is what follows "kivot " up to the cursor, its
# words split at blanks (a blank at its end: the cursor is on a new, empty
# word); EXPECTED the candidates, in any order, separated by commas.
check() {
  local line=$1 expected got
  expected=$(tr , '\n' <<<"$2" | LC_ALL=C sort | paste -sd, -)
  got=$(cd "$place" && bash --norc -c '
    set -u
    . "$1"
    read -ra words <<<"$2"
    COMP_WORDS=(kivot "${words[@]}")
    [ "${2% }" != "$2" ] || [ -z "$2" ] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="kivot $2"
    COMP_POINT=${#COMP_LINE}
    previous=${COMP_WORDS[COMP_CWORD - 1]}
    "$3" kivot "${COMP_WORDS[COMP_CWORD]}" "$previous"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd, -' _ "$script" "$line" "$function" 2>&1)
  [ "$got" = "$expected" ] || fail "kivot $line<Tab>: got \"$got\", expected \"$expected\""
}

qvf='DIFF.QVF,Mixed.Qvf,my patch.qvf,patch.qvf,sub'
files='DIFF.QVF,Mixed.Qvf,my patch.qvf,new.txt,notes.QVF.bak,old.txt,patch.qvf,qvf,sub'

# The command's place: letters, options, and the QVF files of kivot DIFF.
check '' "--help,--info,--smallest,--version,--yes,-?,-h,$qvf,c,h,x"
check '-' '--help,--info,--smallest,--version,--yes,-?,-h'
check '--s' '--smallest'
check '--i' '--info'
check 'c' 'c'
check 'X' 'X'
check 'p' 'patch.qvf'
check 'M' 'Mixed.Qvf'
check 'sub/' 'sub/deeper,sub/inner.QVF'
# After the flags, in either order: the letters, the flag not yet given,
# QVF files.
check '--smallest ' "--yes,$qvf,c,h,x"
check '--yes ' "--smallest,$qvf,c,h,x"
check '--yes --smallest ' "$qvf,c,h,x"
check '--yes -' '--smallest'
# x: a QVF file, then the old and the new file, then nothing.
check 'x ' "$qvf"
check 'X ' "$qvf"
check 'x m' 'my patch.qvf'
check 'x n' ''
check 'x sub/' 'sub/deeper,sub/inner.QVF'
check 'x DIFF ' "$files"
check 'x DIFF o' 'old.txt'
check 'x DIFF old.txt ' "$files"
check 'x DIFF old.txt new.txt ' ''
check '--yes x ' "$qvf"
# c: any file for each of the three names, then nothing.
check 'c ' "$files"
check 'c n' 'new.txt,notes.QVF.bak'
check 'c sub/' 'sub/deeper,sub/inner.QVF,sub/inner.txt'
check 'c DIFF old.txt ' "$files"
check 'c DIFF old.txt new.txt ' ''
check '--smallest c ' "$files"
check '--yes --smallest c old.txt ' "$files"
# A QVF name first: the old and the new file, then nothing.
check 'DIFF.QVF ' "$files"
check 'DIFF.QVF old.txt ' "$files"
check 'DIFF.QVF old.txt new.txt ' ''
# --info: a QVF file, then one old file, then nothing.
check '--info ' "$qvf"
check '--info DIFF.QVF ' "$files"
check '--info DIFF.QVF old.txt ' ''
# Help and version take nothing.
check 'h ' ''
check '--help ' ''
check '--version ' ''
check '-? ' ''

finish "bash completion"
