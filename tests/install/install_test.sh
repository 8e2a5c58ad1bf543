#!/usr/bin/env bash
# Installs kivot from a build tree and checks it and its manual page:
#   1. cmake --install --strip into a temporary prefix; the installed kivot
#      is stripped, answers h, --help and --version, makes a QVF file and
#      rebuilds the new file from it in a fresh folder; the bash completion
#      is where bash-completion looks for it;
#   2. the manual page passes the roff linters and man renders it, with the
#      sections it must have and the exit codes of the README.
# The packages are checked by package_test.sh.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
# Exit status 0 when all passed, 1 on a failure, 77 when a needed tool cannot
# be had (and nothing failed).
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
version=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kivot-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$source_dir/tests/install/common.sh"

# --- 1. install into a prefix, make and apply a patch -----------------------

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install --strip"
fi
kivot=$prefix/bin/kivot
page=$prefix/share/man/man1/kivot.1
[ -x "$kivot" ] || fail "no executable $kivot"
completion=$prefix/share/bash-completion/completions/kivot
if [ -f "$completion" ]; then
  cmp -s "$completion" "$source_dir/completion/kivot" ||
    fail "installed bash completion differs from completion/kivot"
else
  fail "no bash completion $completion"
fi
if [ -f "$page" ]; then
  cmp -s "$page" "$source_dir/doc/kivot.1" || fail "installed manual page differs from doc/kivot.1"
else
  fail "no manual page $page"
fi

if [ -x "$kivot" ]; then
  if have readelf binutils; then
    readelf -S "$kivot" | grep -q '\.symtab' && fail "cmake --install --strip left the symbol table"
  else
    skip "readelf cannot be had: the stripping is not checked"
  fi
  check_help "$kivot" h "the installed kivot"
  check_help "$kivot" --help "the installed kivot"
  check_version "$kivot" "$version" "the installed kivot"
  round_trip "$kivot" "$work/trip" "the installed kivot"
fi

# --- 2. the manual page ------------------------------------------------------

page_source=$source_dir/doc/kivot.1
if have groff groff-base; then
  # As a terminal shows it: the page holds Japanese names.
  warnings=$(groff -man -Tutf8 -wall -z "$page_source" 2>&1)
  status=$?
  [ $status -eq 0 ] && [ -z "$warnings" ] || fail "groff -man -wall exited with $status: $warnings"
else
  skip "groff cannot be had"
fi
if command -v mandoc >/dev/null 2>&1; then
  warnings=$(mandoc -T lint -W warning "$page_source" 2>&1)
  status=$?
  [ $status -eq 0 ] && [ -z "$warnings" ] || fail "mandoc -T lint exited with $status: $warnings"
fi
if have man man-db && have groff groff-base; then
  # Rendered for a UTF-8 terminal without a word on standard error (the page
  # holds Japanese names), and read in the C locale.
  MAN_DISABLE_SECCOMP=1 MANPAGER=cat PAGER=cat MANWIDTH=80 LC_ALL=C.UTF-8 \
    man -l "$page_source" >/dev/null 2>"$work/man.err"
  status=$?
  if [ $status -ne 0 ] || [ -s "$work/man.err" ]; then
    fail "man -l exited with $status: $(cat "$work/man.err")"
  fi
  rendered=$(MAN_DISABLE_SECCOMP=1 MANPAGER=cat PAGER=cat MANWIDTH=80 LC_ALL=C \
    man -l "$page_source" 2>/dev/null)
  for heading in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" LIMITS FILES EXAMPLES \
    BUGS AUTHORS COPYRIGHT "SEE ALSO"; do
    grep -q "^$heading\$" <<<"$rendered" || fail "man -l shows no section $heading"
  done
  grep -q 'kivot - make and apply difference files' <<<"$rendered" ||
    fail "man -l shows no NAME line"
  # The exit codes of the page and of the README's table say the same.
  page_codes=$(MAN_DISABLE_SECCOMP=1 MANPAGER=cat PAGER=cat MANWIDTH=200 LC_ALL=C \
    man -l "$page_source" 2>/dev/null | sed -n '/^EXIT STATUS$/,/^LIMITS$/p' |
    sed -n -E 's/^ +([0-9]+(, [0-9]+)?) +(.*[^ ]) *$/\1|\3/p')
  readme_codes=$(sed -n -E 's/^\| ([0-9]+(, [0-9]+)?) \| (.*) \|$/\1|\3/p' "$source_dir/README.md")
  [ -n "$page_codes" ] && [ "$page_codes" = "$readme_codes" ] ||
    fail "the exit codes of the manual page and of README.md differ:
$(diff <(echo "$readme_codes") <(echo "$page_codes"))"
else
  skip "man cannot be had"
fi

finish "install and manual page"
