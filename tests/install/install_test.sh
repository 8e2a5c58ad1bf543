#!/usr/bin/env bash
# Installs kivot from a build tree, checks its manual page and its Debian
# package:
#   1. cmake --install into a temporary prefix; the installed kivot makes a
#      QVF file and rebuilds the new file from it in a fresh folder;
#   2. the manual page passes the roff linters and man renders it;
#   3. cpack builds the .deb; unpacked into a temporary root, its kivot
#      prints the help screen.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
# Exit status 0 when all passed, 1 on a failure, 77 when a needed tool cannot
# be had (and nothing failed).
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kivot-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
skipped=()
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*" >&2
  skipped+=("$*")
}
# Makes sure a command is there, installing its Debian package quietly if it
# is missing and this host can install packages.
have() {
  local command=$1
  shift
  command -v "$command" >/dev/null 2>&1 && return 0
  "$source_dir/tools/needs" "$@" >/dev/null 2>&1 || true
  command -v "$command" >/dev/null 2>&1
}

# --- 1. install into a prefix, make and apply a patch -----------------------

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install"
fi
kivot=$prefix/bin/kivot
page=$prefix/share/man/man1/kivot.1
[ -x "$kivot" ] || fail "no executable $kivot"
if [ -f "$page" ]; then
  cmp -s "$page" "$source_dir/doc/kivot.1" || fail "installed manual page differs from doc/kivot.1"
else
  fail "no manual page $page"
fi

if [ -x "$kivot" ]; then
  mkdir -p "$work/make" "$work/apply"
  (
    cd "$work/make" || exit 1
    for i in $(seq 1 3000); do echo "line $i of the first version"; done >old.txt
    {
      sed -e 's/^line 1[0-9]7 of/LINE ONE-OH-SEVEN of/' -e '/^line 2500 /d' old.txt
      for i in $(seq 1 200); do echo "appended line $i"; done
    } >new.txt
    touch -d '2020-05-17 10:20:30' new.txt
  )
  if (cd "$work/make" && "$kivot" c old.txt new.txt >"$work/c.out" 2>"$work/c.err"); then
    [ -f "$work/make/NEW.QVF" ] || fail "kivot c did not write NEW.QVF"
    [ -e "$work/make/LZSS_WRK.)1(" ] && fail "kivot c left its work file behind"
    grep -q 'Done\.' "$work/c.err" || fail "kivot c did not report Done.: $(cat "$work/c.err")"
  else
    fail "kivot c exited with $?: $(cat "$work/c.err")"
  fi

  if [ -f "$work/make/NEW.QVF" ]; then
    cp "$work/make/NEW.QVF" "$work/make/old.txt" "$work/apply/"
    if (cd "$work/apply" && "$kivot" x new >"$work/x.out" 2>"$work/x.err"); then
      rebuilt=$work/apply/NEW.TXT
      if [ -f "$rebuilt" ]; then
        cmp -s "$rebuilt" "$work/make/new.txt" || fail "the rebuilt NEW.TXT differs from new.txt"
        [ "$(stat -c %Y "$rebuilt")" = "$(stat -c %Y "$work/make/new.txt")" ] ||
          fail "the rebuilt NEW.TXT did not get back its date and time"
      else
        fail "kivot x did not create NEW.TXT: $(ls "$work/apply")"
      fi
      grep -q -- "->      $work/apply/NEW.TXT" "$work/x.err" ||
        fail "kivot x did not show where the file went: $(cat "$work/x.err")"
      [ "$(ls "$work/apply" | sort | tr '\n' ' ')" = "NEW.QVF NEW.TXT old.txt " ] ||
        fail "kivot x left other files: $(ls "$work/apply")"
    else
      fail "kivot x exited with $?: $(cat "$work/x.err")"
    fi
  fi
fi

# --- 2. the manual page ------------------------------------------------------

page_source=$source_dir/doc/kivot.1
if have groff groff-base; then
  warnings=$(groff -man -wall -z "$page_source" 2>&1)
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
  rendered=$(MAN_DISABLE_SECCOMP=1 MANPAGER=cat PAGER=cat MANWIDTH=80 LC_ALL=C \
    man -l "$page_source" 2>"$work/man.err")
  status=$?
  if [ $status -ne 0 ] || [ -s "$work/man.err" ]; then
    fail "man -l exited with $status: $(cat "$work/man.err")"
  fi
  for heading in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" LIMITS FILES EXAMPLES; do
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

# --- 3. the Debian package ---------------------------------------------------

if have dpkg-deb dpkg; then
  if cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1; then
    debs=("$work"/package/kivot_*.deb)
    if [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; then
      deb=${debs[0]}
      [ "$(dpkg-deb -f "$deb" Package)" = kivot ] || fail "the package is not named kivot"
      [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package has no maintainer"
      [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "the package has no description"
      # libc6 always; the C++ runtime's packages exactly when the executable
      # loads them (it has them linked in unless built with the sanitizers).
      depends=$(dpkg-deb -f "$deb" Depends)
      grep -q "libc6" <<<"$depends" || fail "the package does not depend on libc6: $depends"
      if have readelf binutils && [ -x "$kivot" ]; then
        needed=$(readelf -d "$kivot" | grep NEEDED)
        for pair in libstdc++6:libstdc++.so libgcc-s1:libgcc_s.so; do
          library=${pair%%:*}
          object=${pair#*:}
          if grep -qF "$object" <<<"$needed"; then
            grep -qF "$library" <<<"$depends" ||
              fail "kivot loads $object but the package does not depend on $library: $depends"
          elif grep -qF "$library" <<<"$depends"; then
            fail "the package depends on $library, which kivot does not load: $depends"
          fi
        done
      else
        skip "readelf cannot be had: the C++ runtime dependencies are not checked"
      fi
      # A real install into an empty dpkg database under a temporary root
      # (the libraries it depends on are not there, hence --force-depends);
      # where dpkg cannot do that without root, the files are unpacked.
      root=$work/root
      mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
      touch "$root/var/lib/dpkg/status"
      if dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" \
        >"$work/dpkg.log" 2>&1; then
        dpkg --root="$root" -s kivot 2>/dev/null | grep -q '^Status: install ok installed' ||
          fail "dpkg does not list kivot as installed"
        unpacked=0
      else
        echo "dpkg --root could not install the package here; unpacking it" >&2
        dpkg-deb -x "$deb" "$root"
        unpacked=$?
      fi
      if [ "$unpacked" -eq 0 ]; then
        [ -f "$root/usr/share/man/man1/kivot.1.gz" ] || fail "the package has no usr/share/man/man1/kivot.1.gz"
        if [ -f "$root/usr/share/man/man1/kivot.1.gz" ]; then
          gzip -dc "$root/usr/share/man/man1/kivot.1.gz" | cmp -s - "$page_source" ||
            fail "the packaged manual page is not doc/kivot.1"
          if command -v man >/dev/null 2>&1 && command -v groff >/dev/null 2>&1; then
            MAN_DISABLE_SECCOMP=1 MANPAGER=cat PAGER=cat LC_ALL=C man -M "$root/usr/share/man" kivot \
              2>/dev/null | grep -q 'kivot - make and apply difference files' ||
              fail "man does not find kivot in the package's manual pages"
          fi
        fi
        if "$root/usr/bin/kivot" h >"$work/h.out" 2>"$work/h.err"; then
          grep -q 'USAGE \]   Kivot  <COMMAND>  QvfFName  OldFName  NewFName' "$work/h.out" ||
            fail "the packaged kivot h shows no usage line: $(cat "$work/h.out")"
          grep -q 'H) elp      X] Extract file      C) reate file' "$work/h.out" ||
            fail "the packaged kivot h shows no command line"
          [ -s "$work/h.err" ] && fail "the packaged kivot h wrote to standard error"
        else
          fail "the packaged kivot h exited with $?"
        fi
      else
        fail "the package could not be installed or unpacked: $(cat "$work/dpkg.log")"
      fi
    else
      fail "cpack made no single kivot_*.deb: $(ls "$work/package")"
    fi
  else
    cat "$work/cpack.log" >&2
    fail "cpack"
  fi
else
  skip "dpkg-deb cannot be had"
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
if [ ${#skipped[@]} -gt 0 ]; then
  exit 77
fi
echo "install, manual page and package: all checks passed"
