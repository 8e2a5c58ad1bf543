#!/usr/bin/env bash
# The installed library as another program sees it: cmake --install into a
# temporary prefix, examples/ configured and built against it through
# find_package(Kivot), apply_qvf.cpp compiled once more with the flags of
# pkg-config, and both programs applying a QVF file that the installed kivot
# made: the rebuilt file must be the new file, and a wrong old file must end
# with the message kivot x shows for it.
# Usage: api_example_test.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS]
#   EXTRA_FLAGS: compile and link flags the build's libraries need (the
#   sanitizers).
# Exit status 0 when all passed, 1 on a failure, 77 when a needed tool cannot
# be had (and nothing failed).
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
extra_flags=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kivot-api.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=common.sh
. "$source_dir/tests/install/common.sh"

# The compiler the library was built with.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$cxx" ] && [ -x "$cxx" ] || cxx=$(command -v c++ || true)
if [ -z "$cxx" ]; then
  echo "SKIP: no C++ compiler" >&2
  exit 77
fi

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi
for file in include/kivot/kivot.h lib/cmake/Kivot/KivotConfig.cmake lib/pkgconfig/kivot.pc; do
  [ -f "$prefix/$file" ] || fail "no $file in the installed tree"
done

# --- the inputs: a QVF file made by the installed kivot ---------------------

mkdir -p "$work/make"
(
  cd "$work/make" || exit 1
  for i in $(seq 1 3000); do echo "line $i of the first version"; done >old.txt
  {
    sed -e 's/^line 1[0-9]7 of/LINE ONE-OH-SEVEN of/' -e '/^line 2500 /d' old.txt
    for i in $(seq 1 200); do echo "appended line $i"; done
  } >new.txt
  sed '$ s/version/VERSION/' old.txt >wrong.txt
  "$prefix/bin/kivot" c old.txt new.txt >/dev/null 2>&1
) || fail "the installed kivot did not make new.QVF"
[ -f "$work/make/new.QVF" ] || fail "no new.QVF"

# Runs one build of apply_qvf on the QVF file, the right old file and a
# wrong one.
check_example() {
  local label=$1 program=$2
  if ! "$program" "$work/make/new.QVF" "$work/make/old.txt" "$work/$label.out" \
    >"$work/$label.log" 2>&1; then
    fail "$label: apply_qvf exited with $?: $(cat "$work/$label.log")"
    return
  fi
  cmp -s "$work/$label.out" "$work/make/new.txt" || fail "$label: the rebuilt file differs from new.txt"
  grep -q '^NEW.TXT: ' "$work/$label.log" || fail "$label: no name shown: $(cat "$work/$label.log")"
  "$program" "$work/make/new.QVF" "$work/make/wrong.txt" "$work/$label.wrong" \
    >"$work/$label.wrong.log" 2>&1
  local status=$?
  [ "$status" -eq 42 ] || fail "$label: a wrong old file gave exit status $status, not 42"
  [ -e "$work/$label.wrong" ] && fail "$label: a failed apply wrote its output"
}

# --- find_package(Kivot) ----------------------------------------------------

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if cmake -S "$source_dir/examples" -B "$work/example" "${generator[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  "-DCMAKE_CXX_FLAGS=$extra_flags" "-DCMAKE_EXE_LINKER_FLAGS=$extra_flags" \
  >"$work/configure.log" 2>&1 && cmake --build "$work/example" >"$work/build.log" 2>&1; then
  check_example cmake "$work/example/apply_qvf"
else
  cat "$work/configure.log" "$work/build.log" 2>/dev/null >&2
  fail "examples/ did not configure and build against the installed package"
fi

# --- pkg-config -------------------------------------------------------------

if have pkg-config pkg-config; then
  if flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kivot); then
    # shellcheck disable=SC2086 # the flags are words
    if "$cxx" -std=c++20 $extra_flags "$source_dir/examples/apply_qvf.cpp" $flags \
      -o "$work/apply_qvf_pc" >"$work/pc.log" 2>&1; then
      check_example pkg-config "$work/apply_qvf_pc"
    else
      fail "apply_qvf.cpp did not build with pkg-config's flags ($flags): $(cat "$work/pc.log")"
    fi
  else
    fail "pkg-config does not find kivot.pc"
  fi
else
  skip "pkg-config cannot be had"
fi

finish "installed library: find_package and pkg-config builds of apply_qvf"
