#!/usr/bin/env bash
# tools/needs as a user who is not root and has no sudo (nobody, with a PATH
# of only the programs tools/needs and tools/quiet call): asked for packages that are not
# installed, it installs nothing, says on standard error which they are and
# the one apt-get line that brings them, to be run as root, writes nothing on
# standard output and fails; asked for packages that are all there, it says
# nothing and succeeds.
# Usage: needs_test.sh SOURCE_DIR
# Exit status 0 when all passed, 1 on a failure, 77 when not run as root or
# without runuser or setpriv (and nothing failed).
set -uo pipefail

source_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kivot-needs.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$source_dir/tests/install/common.sh"

if [ "$(id -u)" -ne 0 ]; then
  skip "not root: no other user to run tools/needs as"
  finish "tools/needs without root"
fi
if command -v runuser >/dev/null 2>&1; then
  as_nobody=(runuser -u nobody --)
elif command -v setpriv >/dev/null 2>&1; then
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
else
  skip "neither runuser nor setpriv"
  finish "tools/needs without root"
fi

# The tools where nobody may read them, wherever the sources are; a PATH of
# the programs tools/needs and tools/quiet run, so that no sudo is found
# however the host is set up.
chmod 0755 "$work"
mkdir -p "$work/tools" "$work/bin"
install -m 0755 "$source_dir/tools/needs" "$source_dir/tools/quiet" "$work/tools/"
for program in env bash id dirname dpkg-query grep mktemp cat rm; do
  path=$(command -v "$program") || {
    skip "no $program"
    finish "tools/needs without root"
  }
  ln -s "$path" "$work/bin/$program"
done

# Runs tools/needs as nobody with the arguments given; its output goes to
# $work/out and $work/err, its status to $status.
needs() {
  (cd / && "${as_nobody[@]}" /usr/bin/env -i PATH="$work/bin" LC_ALL=C "$work/tools/needs" "$@" \
    >"$work/out" 2>"$work/err")
  status=$?
}

absent1=kivot-no-such-package-one
absent2=kivot-no-such-package-two
needs bash "$absent1" dpkg "$absent2"
[ "$status" -ne 0 ] || fail "with packages missing and no sudo, tools/needs exited with 0"
[ -s "$work/out" ] && fail "tools/needs wrote on standard output: $(cat "$work/out")"
grep -qx "  apt-get install $absent1 $absent2" "$work/err" ||
  fail "tools/needs did not name the apt-get line of the missing packages alone: $(cat "$work/err")"
grep -q 'root' "$work/err" || fail "tools/needs did not say to run it as root: $(cat "$work/err")"
grep -q 'not found' "$work/err" && fail "tools/needs ran a program that is not there: $(cat "$work/err")"

needs bash dpkg
[ "$status" -eq 0 ] || fail "with every package present, tools/needs exited with $status: $(cat "$work/err")"
[ -s "$work/out" ] || [ -s "$work/err" ] &&
  fail "with every package present, tools/needs said: $(cat "$work/out" "$work/err")"

finish "tools/needs without root"
