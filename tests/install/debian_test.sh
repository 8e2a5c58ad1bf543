#!/usr/bin/env bash
# The Debian source package (debian/) as a distribution builds it:
#   1. a copy of the tree (the files git tracks or would track, as they are
#      in the work tree) builds with dpkg-buildpackage -us -uc, the unit
#      suite included, into the binary packages kivot, libkivot1 and
#      libkivot-dev (and their -dbgsym packages);
#   2. lintian --pedantic --info --display-experimental reports nothing on
#      the .changes, the .dsc and every .deb;
#   3. the packages hold what they are for: kivot the program, its manual
#      page and bash completion; libkivot1 libkivot.so.1 alone; libkivot-dev
#      the headers, the link libkivot.so, libkivot.a, the CMake package,
#      kivot.pc and the examples;
#   4. a second build of a fresh copy, in the same folder, made and built
#      under umask 077 and without the tests (DEB_BUILD_OPTIONS=nocheck),
#      makes the same .deb files byte for byte.
# Usage: debian_test.sh SOURCE_DIR [SCRATCH_DIR [JOBS]]
#   (defaults: SOURCE_DIR/build-debian, the number of cores)
# Exit status 0 when all passed, 1 on a failure, 77 when dpkg-buildpackage,
# debhelper or lintian cannot be had (and nothing failed).
set -uo pipefail

source_dir=$(cd "$1" && pwd)
scratch=${2:-$source_dir/build-debian}
jobs=${3:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/kivot-debian.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$source_dir/tests/install/common.sh"

if ! have dpkg-buildpackage dpkg-dev || ! have dh debhelper || ! have lintian lintian; then
  skip "dpkg-buildpackage, debhelper or lintian cannot be had"
  finish "Debian packages"
fi
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
tree=$scratch/build/kivot-$version

# A fresh copy of the tree in $tree, under the umask given: the files git
# tracks or would track, as the work tree has them; their modes are the
# umask's, as a checkout's would be.
copy_tree() {
  local mask=$1
  rm -rf "$scratch/build"
  mkdir -p "$tree"
  (
    umask "$mask"
    cd "$source_dir" || exit 1
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
      [ -e "$file" ] && printf '%s\0' "$file"
    done | tar --null -T - -cf - | tar -C "$tree" --no-same-permissions -xf -
  )
}

# dpkg-buildpackage in $tree under the umask given, its log in $2; the
# results are moved to $3.
build() {
  local mask=$1 log=$2 results=$3
  shift 3
  (umask "$mask" && cd "$tree" && env "$@" dpkg-buildpackage -us -uc "-j$jobs") >"$log" 2>&1
  local status=$?
  rm -rf "$results"
  mkdir -p "$results"
  find "$scratch/build" -maxdepth 1 -type f -exec mv -t "$results" {} +
  return $status
}

# --- 1. the build --------------------------------------------------------------

first=$scratch/first
copy_tree 022
if ! build 022 "$scratch/first.log" "$first" DEB_BUILD_OPTIONS=; then
  tail -n 60 "$scratch/first.log" >&2
  fail "dpkg-buildpackage exited with an error (log: $scratch/first.log)"
  finish "Debian packages"
fi
changes=$first/kivot_${version}_$arch.changes
for package in kivot libkivot1 libkivot-dev; do
  [ -f "$first/${package}_${version}_$arch.deb" ] || fail "no ${package}_${version}_$arch.deb"
done
[ -f "$changes" ] && [ -f "$first/kivot_$version.dsc" ] || fail "no .changes or no .dsc"
grep -q '^[0-9]\+% tests passed\|tests passed, 0 tests failed' "$scratch/first.log" ||
  fail "the build ran no test suite (log: $scratch/first.log)"

# --- 2. lintian ----------------------------------------------------------------

if [ -f "$changes" ]; then
  # The .changes brings the .dsc and every .deb along; every tag counts,
  # down to pedantic, informational and experimental ones.
  # (Its warning that it runs as root, on standard error, is no tag.)
  tags=$(lintian --pedantic --info --display-experimental "$changes" 2>"$work/lintian.err")
  status=$?
  [ $status -eq 0 ] && [ -z "$tags" ] ||
    fail "lintian exited with $status: $tags $(cat "$work/lintian.err")"
fi

# --- 3. what the packages hold -------------------------------------------------

# Fails unless the .deb of $1 lists each name that follows ("./" in front).
holds() {
  local package=$1 listing name
  shift
  listing=$(dpkg-deb -c "$first/${package}_${version}_$arch.deb" 2>/dev/null | awk '{print $6}')
  for name in "$@"; do
    grep -qxF "./$name" <<<"$listing" || fail "$package does not hold /$name"
  done
}
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
holds kivot usr/bin/kivot usr/share/man/man1/kivot.1.gz usr/share/bash-completion/completions/kivot \
  usr/share/doc/kivot/copyright
holds libkivot1 "$libdir/libkivot.so.1" "$libdir/libkivot.so.1.0.0"
holds libkivot-dev usr/include/kivot/kivot.h usr/include/kivot/kivot_c.h "$libdir/libkivot.so" \
  "$libdir/libkivot.a" "$libdir/cmake/Kivot/KivotConfig.cmake" "$libdir/pkgconfig/kivot.pc" \
  usr/share/doc/libkivot-dev/examples/apply_qvf.c
deb=$first/libkivot1_${version}_$arch.deb
if [ -f "$deb" ]; then
  others=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' |
    grep -v "^\./$libdir/libkivot\.so\.1" | grep -v '^\./usr/share/doc/')
  [ -z "$others" ] || fail "libkivot1 holds more than the library: $others"
fi

# --- 4. the same packages under umask 077 --------------------------------------

second=$scratch/second
copy_tree 077
if build 077 "$scratch/second.log" "$second" DEB_BUILD_OPTIONS=nocheck; then
  made=$(cd "$first" && ls -- *.deb)
  [ "$(cd "$second" && ls -- *.deb)" = "$made" ] ||
    fail "the second build made other packages: $(cd "$second" && ls -- *.deb | tr '\n' ' ')"
  for name in $made; do
    cmp -s "$first/$name" "$second/$name" ||
      fail "$name differs between the build and the one under umask 077"
  done
else
  tail -n 60 "$scratch/second.log" >&2
  fail "dpkg-buildpackage under umask 077 exited with an error (log: $scratch/second.log)"
fi

finish "Debian packages"
