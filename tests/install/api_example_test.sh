#!/usr/bin/env bash
# The installed library as another program sees it: cmake --install into a
# temporary prefix, then
#   1. the installed files: the headers, libkivot.so.1 (its SONAME) with
#      the link libkivot.so, one archive libkivot.a and no other, the CMake
#      package and kivot.pc;
#   2. examples/ configured and built against it through find_package(Kivot):
#      apply_qvf.cpp (Kivot::kivot, the archive) and the C examples
#      (Kivot::kivot_shared), which must load libkivot.so.1;
#   3. apply_qvf.cpp compiled once more with the flags of pkg-config, and the
#      C examples with cc: against the shared library, and apply_qvf.c
#      against the archive alone;
#   every build of apply_qvf applies a QVF file that the installed kivot
#   made: the rebuilt file must be the new file, and a wrong old file must
#   end with the message kivot x shows for it;
#   4. the benchmark pairs (bench/pairs.h) made by make_qvf.c, by default and
#      smallest, and by the installed kivot c: the same QVF bytes for the
#      same names, date and attributes; apply_qvf.c rebuilds each new file
#      from kivot's QVF file, and kivot x from make_qvf's.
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

# The compilers the library was built with.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$cxx" ] && [ -x "$cxx" ] || cxx=$(command -v c++ || true)
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$cc" ] && [ -x "$cc" ] || cc=$(command -v cc || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "SKIP: no C++ or no C compiler" >&2
  exit 77
fi

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi
# --- 1. the installed files --------------------------------------------------

lib=$prefix/lib
for file in include/kivot/kivot.h include/kivot/kivot_c.h lib/libkivot.so.1 lib/libkivot.so \
  lib/libkivot.a lib/cmake/Kivot/KivotConfig.cmake lib/pkgconfig/kivot.pc; do
  [ -f "$prefix/$file" ] || fail "no $file in the installed tree"
done
archives=$(cd "$lib" && ls -- *.a 2>/dev/null | tr '\n' ' ')
[ "$archives" = "libkivot.a " ] || fail "the installed archives are: $archives"
[ "$(readlink "$lib/libkivot.so")" = libkivot.so.1 ] ||
  fail "libkivot.so does not link to libkivot.so.1: $(readlink "$lib/libkivot.so")"
if have readelf binutils; then
  readelf -d "$lib/libkivot.so.1" | grep -q '(SONAME).*\[libkivot\.so\.1\]' ||
    fail "the installed libkivot.so.1 has not the SONAME libkivot.so.1"
else
  skip "readelf cannot be had"
fi

# --- the inputs of apply_qvf: a QVF file made by the installed kivot ---------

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

# A C program built against the shared library loads libkivot.so.1, and
# libstdc++ only through it.
check_loads_library() {
  local label=$1 program=$2 needed
  command -v readelf >/dev/null 2>&1 || return 0
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
  grep -q 'libkivot\.so\.1 ' <<<"$needed" || fail "$label does not load libkivot.so.1: $needed"
  grep -q 'libstdc++' <<<"$needed" && fail "$label loads libstdc++ itself: $needed"
}

# --- 2. find_package(Kivot) -------------------------------------------------

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if cmake -S "$source_dir/examples" -B "$work/example" "${generator[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  "-DCMAKE_CXX_FLAGS=$extra_flags" "-DCMAKE_EXE_LINKER_FLAGS=$extra_flags" \
  >"$work/configure.log" 2>&1 && cmake --build "$work/example" >"$work/build.log" 2>&1; then
  check_example cmake "$work/example/apply_qvf"
  check_example cmake-c "$work/example/apply_qvf_c"
  check_loads_library "examples/' apply_qvf_c" "$work/example/apply_qvf_c"
  check_loads_library "examples/' make_qvf" "$work/example/make_qvf"
else
  cat "$work/configure.log" "$work/build.log" 2>/dev/null >&2
  fail "examples/ did not configure and build against the installed package"
fi

# --- 3. pkg-config and cc ---------------------------------------------------

c_flags=(-std=c99 -pedantic -Wall -Wextra -Werror)
built_c=false
if have pkg-config pkg-config; then
  if flags=$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags --libs kivot) &&
    static_flags=$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --static --cflags --libs kivot); then
    # shellcheck disable=SC2086 # the flags are words
    if "$cxx" -std=c++20 $extra_flags "$source_dir/examples/apply_qvf.cpp" $flags \
      -o "$work/apply_qvf_pc" >"$work/pc.log" 2>&1; then
      LD_LIBRARY_PATH=$lib check_example pkg-config "$work/apply_qvf_pc"
    else
      fail "apply_qvf.cpp did not build with pkg-config's flags ($flags): $(cat "$work/pc.log")"
    fi
    built_c=true
    for example in apply_qvf make_qvf; do
      # shellcheck disable=SC2086
      if "$cc" "${c_flags[@]}" $extra_flags "$source_dir/examples/$example.c" $flags \
        -o "$work/${example}_cc" >"$work/cc.log" 2>&1; then
        check_loads_library "$example.c built with cc" "$work/${example}_cc"
      else
        fail "$example.c did not build with cc and pkg-config's flags ($flags): $(cat "$work/cc.log")"
        built_c=false
      fi
    done
    [ -x "$work/apply_qvf_cc" ] && LD_LIBRARY_PATH=$lib check_example cc "$work/apply_qvf_cc"
    # The archive alone, with what pkg-config --static adds for it.
    # shellcheck disable=SC2086
    if "$cc" "${c_flags[@]}" $extra_flags "$source_dir/examples/apply_qvf.c" \
      ${static_flags/-lkivot/-Wl,-Bstatic -lkivot -Wl,-Bdynamic} -o "$work/apply_qvf_static" \
      >"$work/static.log" 2>&1; then
      if command -v readelf >/dev/null 2>&1 && readelf -d "$work/apply_qvf_static" |
        grep -q 'libkivot'; then
        fail "apply_qvf.c linked with libkivot.a still loads libkivot"
      fi
      check_example cc-static "$work/apply_qvf_static"
    else
      fail "apply_qvf.c did not link with libkivot.a ($static_flags): $(cat "$work/static.log")"
    fi
  else
    fail "pkg-config does not find kivot.pc"
  fi
else
  skip "pkg-config cannot be had"
fi

# --- 4. the benchmark pairs, C beside kivot ---------------------------------

pairs=$work/pairs
mkdir -p "$pairs"
if ! $built_c; then
  fail "no C examples built with cc: the pairs are not compared"
elif ! "$cxx" -std=c++20 -O2 -I"$source_dir/bench" "$source_dir/bench/make_pairs.cpp" \
  -o "$work/make_pairs" >"$work/make_pairs.log" 2>&1; then
  fail "bench/make_pairs.cpp did not build: $(cat "$work/make_pairs.log")"
elif ! mapfile -t names < <("$work/make_pairs" "$pairs"); then
  fail "make_pairs did not write the pairs"
else
  # One new file read-only: the attributes 0x21 on both sides.
  chmod a-w "$pairs/near-identical.new"
  kivot=$prefix/bin/kivot
  export LD_LIBRARY_PATH=$lib
  for name in "${names[@]}"; do
    for smallest in "" --smallest; do
      label="$name${smallest:+ $smallest}"
      rm -f "$pairs/KIVOT.QVF" "$pairs/C.QVF" "$pairs/C.OUT" "$pairs/KIVOT.OUT"
      (cd "$pairs" && "$kivot" $smallest c KIVOT.QVF "$name.old" "$name.new") \
        >"$work/kivot.log" 2>&1 || fail "$label: kivot c exited with $?: $(cat "$work/kivot.log")"
      (cd "$pairs" && "$work/make_qvf_cc" $smallest C.QVF "$name.old" "$name.new") \
        >"$work/make.log" 2>&1 || fail "$label: make_qvf exited with $?: $(cat "$work/make.log")"
      cmp -s "$pairs/KIVOT.QVF" "$pairs/C.QVF" ||
        fail "$label: make_qvf's QVF file is not kivot c's ($(stat -c %s "$pairs/C.QVF" \
          2>/dev/null) and $(stat -c %s "$pairs/KIVOT.QVF" 2>/dev/null) bytes)"
      "$work/apply_qvf_cc" "$pairs/KIVOT.QVF" "$pairs/$name.old" "$pairs/C.OUT" \
        >"$work/apply.log" 2>&1 || fail "$label: apply_qvf exited with $?: $(cat "$work/apply.log")"
      cmp -s "$pairs/C.OUT" "$pairs/$name.new" ||
        fail "$label: apply_qvf did not rebuild $name.new from kivot's QVF file"
      (cd "$pairs" && "$kivot" x C.QVF "$name.old" KIVOT.OUT) >"$work/x.log" 2>&1 ||
        fail "$label: kivot x of make_qvf's QVF file exited with $?: $(cat "$work/x.log")"
      cmp -s "$pairs/KIVOT.OUT" "$pairs/$name.new" ||
        fail "$label: kivot x did not rebuild $name.new from make_qvf's QVF file"
    done
  done
  unset LD_LIBRARY_PATH
fi

finish "installed library: find_package, pkg-config and cc builds of the examples, the pairs"
