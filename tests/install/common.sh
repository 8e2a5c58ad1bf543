# Shared by the install tests (sourced): failures are counted and reported,
# a check whose tool cannot be had is skipped; finish ends the script with 0
# when all passed, 1 on a failure, 77 when something was skipped (and nothing
# failed). The caller sets source_dir and work.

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
finish() {
  if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  if [ ${#skipped[@]} -gt 0 ]; then
    exit 77
  fi
  echo "$1: all checks passed"
  exit 0
}

# The help screen of `$1 ARG` (h, --help): on standard output only, code 0.
check_help() {
  local kivot=$1 arg=$2 what=$3
  if "$kivot" "$arg" >"$work/help.out" 2>"$work/help.err"; then
    grep -q 'USAGE \]   Kivot  <COMMAND>  QvfFName  OldFName  NewFName' "$work/help.out" ||
      fail "$what $arg shows no usage line: $(cat "$work/help.out")"
    grep -q 'H) elp      X] Extract file      C) reate file' "$work/help.out" ||
      fail "$what $arg shows no command line"
    [ -s "$work/help.err" ] && fail "$what $arg wrote to standard error"
  else
    fail "$what $arg exited with $?"
  fi
}

# `$1 --version`: the one line "kivot VERSION", code 0.
check_version() {
  local kivot=$1 version=$2 what=$3 shown
  if shown=$("$kivot" --version 2>"$work/version.err"); then
    [ "$shown" = "kivot $version" ] || fail "$what --version says: $shown"
    [ -s "$work/version.err" ] && fail "$what --version wrote to standard error"
  else
    fail "$what --version exited with $?"
  fi
}

# A patch made and applied with the kivot $1, in fresh folders under $2: the
# rebuilt file is the new file byte for byte, with its date and time.
round_trip() {
  local kivot=$1 place=$2 what=$3
  mkdir -p "$place/make" "$place/apply"
  (
    cd "$place/make" || exit 1
    for i in $(seq 1 3000); do echo "line $i of the first version"; done >old.txt
    {
      sed -e 's/^line 1[0-9]7 of/LINE ONE-OH-SEVEN of/' -e '/^line 2500 /d' old.txt
      for i in $(seq 1 200); do echo "appended line $i"; done
    } >new.txt
    touch -d '2020-05-17 10:20:30' new.txt
  )
  if (cd "$place/make" && "$kivot" c old.txt new.txt >"$place/c.out" 2>"$place/c.err"); then
    [ -f "$place/make/new.QVF" ] || fail "$what c did not write new.QVF"
    [ -e "$place/make/LZSS_WRK.)1(" ] && fail "$what c left its work file behind"
    grep -q 'Done\.' "$place/c.err" || fail "$what c did not report Done.: $(cat "$place/c.err")"
  else
    fail "$what c exited with $?: $(cat "$place/c.err")"
    return
  fi
  cp "$place/make/new.QVF" "$place/make/old.txt" "$place/apply/"
  if (cd "$place/apply" && "$kivot" x new >"$place/x.out" 2>"$place/x.err"); then
    local rebuilt=$place/apply/NEW.TXT
    if [ -f "$rebuilt" ]; then
      cmp -s "$rebuilt" "$place/make/new.txt" || fail "$what: the rebuilt NEW.TXT differs from new.txt"
      [ "$(stat -c %Y "$rebuilt")" = "$(stat -c %Y "$place/make/new.txt")" ] ||
        fail "$what: the rebuilt NEW.TXT did not get back its date and time"
    else
      fail "$what x did not create NEW.TXT: $(ls "$place/apply")"
    fi
    grep -q -- "->      $place/apply/NEW.TXT" "$place/x.err" ||
      fail "$what x did not show where the file went: $(cat "$place/x.err")"
    [ "$(ls "$place/apply" | LC_ALL=C sort | tr '\n' ' ')" = "NEW.TXT new.QVF old.txt " ] ||
      fail "$what x left other files: $(ls "$place/apply")"
  else
    fail "$what x exited with $?: $(cat "$place/x.err")"
  fi
}
