#!/usr/bin/env bash
# The release packages as the packaging step (tools/package) makes them:
#   1. two runs, in two build folders one after the other, the second under
#      umask 077, make the same .deb and the same archives byte for byte, and
#      in each every folder and program is 0755 and every other file 0644;
#   2. lintian --pedantic reports nothing on the .deb, not even information;
#   3. the .deb: its control fields, dependencies that match what its kivot
#      loads, the copyright file (machine-readable) and changelog.gz; installed
#      with dpkg --root into a temporary root (or unpacked there), its kivot
#      answers h, --help and --version and makes and applies a patch, man
#      finds its manual page, and the bash completion is where
#      bash-completion looks for it;
#   4. the archive kivot-VERSION-linux-MACHINE.tar.gz holds one folder with
#      kivot, kivot.1, README.md and LICENSE; its kivot is fully static and
#      answers h, --help and --version and makes and applies a patch;
#   5. the archive kivot-VERSION-windows-x86_64.zip holds one folder with
#      kivot.exe, kivot.txt, README.md and LICENSE; kivot.exe loads no DLL
#      but Windows' own and, under Wine, answers h, --help and --version;
#      kivot.txt is the manual page as text with CR LF lines.
# Usage: package_test.sh SOURCE_DIR VERSION
# Exit status 0 when all passed, 1 on a failure, 77 when a needed tool cannot
# be had (and nothing failed).
set -uo pipefail

source_dir=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kivot-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$source_dir/tests/install/common.sh"

if ! have dpkg-deb dpkg || ! have readelf binutils; then
  skip "dpkg-deb or readelf cannot be had"
  finish "packages"
fi

# --- 1. two packaging runs ---------------------------------------------------

# The second run under a umask that would leave folders and files to their
# owner alone: the packages' modes must not follow it.
for run in 1 2; do
  mask=022
  [ $run -eq 2 ] && mask=077
  if ! (umask $mask && "$source_dir/tools/package" "$work/build$run" "$work/out$run") \
    >"$work/package$run.log" 2>&1; then
    cat "$work/package$run.log" >&2
    fail "tools/package (run $run)"
    finish "packages"
  fi
done
archive_name=kivot-$version-linux-$(uname -m).tar.gz
debs=("$work"/out1/kivot_"$version"_*.deb)
deb=${debs[0]}
archive=$work/out1/$archive_name
zip_name=kivot-$version-windows-x86_64.zip
zip_file=$work/out1/$zip_name
[ ${#debs[@]} -eq 1 ] && [ -f "$deb" ] || fail "no single kivot_${version}_*.deb: $(ls "$work/out1")"
[ -f "$archive" ] || fail "no $archive_name: $(ls "$work/out1")"
[ -f "$zip_file" ] || fail "no $zip_name: $(ls "$work/out1")"
for made in "$deb" "$archive" "$zip_file"; do
  [ -f "$made" ] || continue
  cmp -s "$made" "$work/out2/$(basename "$made")" ||
    fail "two packaging runs made different $(basename "$made")"
done

# The modes as listed: "MODE NAME" lines, folders 0755 and the programs
# (kivot, kivot.exe) 0755, all else 0644.
check_modes() {
  local what=$1 listing=$2 mode name expected
  [ -n "$listing" ] || fail "$what lists nothing"
  while read -r mode name; do
    case $mode:$name in
      d*) expected=drwxr-xr-x ;;
      *:*/bin/kivot | *:kivot-*-linux-*/kivot | *:*/kivot.exe) expected=-rwxr-xr-x ;;
      *) expected=-rw-r--r-- ;;
    esac
    [ "$mode" = "$expected" ] || fail "$what: $name is $mode, not $expected"
  done <<<"$listing"
}
if [ -f "$work/out2/$(basename "$deb")" ]; then
  check_modes "the .deb made under umask 077" \
    "$(dpkg-deb -c "$work/out2/$(basename "$deb")" | awk '{print $1, $6}')"
fi
if [ -f "$work/out2/$archive_name" ]; then
  check_modes "the archive made under umask 077" \
    "$(tar -tvzf "$work/out2/$archive_name" | awk '{print $1, $6}')"
fi
if [ -f "$work/out2/$zip_name" ] && have unzip unzip; then
  check_modes "the Windows archive made under umask 077" \
    "$(unzip -Z "$work/out2/$zip_name" | awk 'NF >= 9 && $1 ~ /^[-d]/ {print $1, $9}')"
fi

# --- 2. lintian --------------------------------------------------------------

if [ -f "$deb" ]; then
  if have lintian lintian; then
    # Every tag counts, down to pedantic and informational ones.
    tags=$(lintian --pedantic --info --display-experimental "$deb" 2>/dev/null)
    status=$?
    [ $status -eq 0 ] && [ -z "$tags" ] || fail "lintian exited with $status: $tags"
  else
    skip "lintian cannot be had"
  fi
fi

# --- 3. the .deb -------------------------------------------------------------

if [ -f "$deb" ]; then
  [ "$(dpkg-deb -f "$deb" Package)" = kivot ] || fail "the package is not named kivot"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package is not version $version"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package has no maintainer"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "the package has no description"
  root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # A real install into an empty dpkg database (the libraries it depends on
  # are not there, hence --force-depends); where dpkg cannot do that without
  # root, the files are unpacked.
  if dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" \
    >"$work/dpkg.log" 2>&1; then
    dpkg --root="$root" -s kivot 2>/dev/null | grep -q '^Status: install ok installed' ||
      fail "dpkg does not list kivot as installed"
  else
    echo "dpkg --root could not install the package here; unpacking it" >&2
    dpkg-deb -x "$deb" "$root" || fail "the package could not be unpacked: $(cat "$work/dpkg.log")"
  fi
  kivot=$root/usr/bin/kivot
  doc=$root/usr/share/doc/kivot
  [ -x "$kivot" ] || fail "the package has no usr/bin/kivot"
  head -n 1 "$doc/copyright" 2>/dev/null |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the package has no machine-readable usr/share/doc/kivot/copyright"
  gzip -dc "$doc/changelog.gz" 2>/dev/null | head -n 1 | grep -qx "kivot ($version) unstable; urgency=medium" ||
    fail "the package's changelog.gz does not begin with the entry for $version"
  # libc6 always; the C++ runtime's packages exactly when the executable
  # loads them (the packages have it linked in).
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -q "libc6" <<<"$depends" || fail "the package does not depend on libc6: $depends"
  if [ -x "$kivot" ]; then
    needed=$(readelf -d "$kivot" | grep NEEDED)
    for pair in libstdc++6:libstdc++.so libgcc-s1:libgcc_s.so; do
      library=${pair%%:*}
      object=${pair#*:}
      if grep -qF "$object" <<<"$needed"; then
        fail "the packaged kivot loads $object: the C++ runtime is not linked in"
      elif grep -qF "$library" <<<"$depends"; then
        fail "the package depends on $library, which kivot does not load: $depends"
      fi
    done
    check_help "$kivot" h "the packaged kivot"
    check_help "$kivot" --help "the packaged kivot"
    check_version "$kivot" "$version" "the packaged kivot"
    round_trip "$kivot" "$work/deb-trip" "the packaged kivot"
  fi
  if [ -f "$root/usr/share/man/man1/kivot.1.gz" ]; then
    gzip -dc "$root/usr/share/man/man1/kivot.1.gz" | cmp -s - "$source_dir/doc/kivot.1" ||
      fail "the packaged manual page is not doc/kivot.1"
    if have man man-db && have groff groff-base; then
      MAN_DISABLE_SECCOMP=1 MANPAGER=cat PAGER=cat LC_ALL=C man -M "$root/usr/share/man" kivot \
        2>/dev/null | grep -q 'kivot - make and apply difference files' ||
        fail "man does not find kivot in the package's manual pages"
    fi
  else
    fail "the package has no usr/share/man/man1/kivot.1.gz"
  fi
  completion=usr/share/bash-completion/completions/kivot
  if [ -f "$root/$completion" ]; then
    cmp -s "$root/$completion" "$source_dir/completion/kivot" ||
      fail "the packaged bash completion is not completion/kivot"
    # Owned by root and readable by everyone, as bash-completion loads it for
    # any user.
    owner_mode=$(dpkg-deb -c "$deb" | awk -v name="./$completion" '$6 == name {print $2, $1}')
    [ "$owner_mode" = "root/root -rw-r--r--" ] ||
      fail "the package's $completion is listed as: $owner_mode"
  else
    fail "the package has no $completion"
  fi
fi

# --- 4. the release archive --------------------------------------------------

if [ -f "$archive" ]; then
  folder=${archive_name%.tar.gz}
  listed=$(tar -tzf "$archive" | sort | tr '\n' ' ')
  [ "$listed" = "$folder/ $folder/LICENSE $folder/README.md $folder/kivot $folder/kivot.1 " ] ||
    fail "the archive holds: $listed"
  mkdir -p "$work/unpacked"
  tar -xzf "$archive" -C "$work/unpacked"
  kivot=$work/unpacked/$folder/kivot
  if [ -x "$kivot" ]; then
    readelf -l "$kivot" | grep -q 'INTERP' && fail "the archive's kivot asks for a program interpreter"
    readelf -d "$kivot" | grep -q 'NEEDED' && fail "the archive's kivot loads shared libraries"
    check_help "$kivot" h "the archive's kivot"
    check_help "$kivot" --help "the archive's kivot"
    check_version "$kivot" "$version" "the archive's kivot"
    round_trip "$kivot" "$work/archive-trip" "the archive's kivot"
  else
    fail "the archive has no executable kivot"
  fi
  for file in LICENSE README.md; do
    cmp -s "$work/unpacked/$folder/$file" "$source_dir/$file" || fail "the archive's $file differs"
  done
  cmp -s "$work/unpacked/$folder/kivot.1" "$source_dir/doc/kivot.1" ||
    fail "the archive's kivot.1 is not doc/kivot.1"
fi

# --- 5. the Windows archive --------------------------------------------------

if [ -f "$zip_file" ]; then
  if have unzip unzip; then
    folder=${zip_name%.zip}
    listed=$(unzip -Z1 "$zip_file" | tr '\n' ' ')
    [ "$listed" = "$folder/ $folder/LICENSE $folder/README.md $folder/kivot.exe $folder/kivot.txt " ] ||
      fail "the Windows archive holds, in this order: $listed"
    mkdir -p "$work/windows"
    unzip -q "$zip_file" -d "$work/windows"
    for file in LICENSE README.md; do
      cmp -s "$work/windows/$folder/$file" "$source_dir/$file" ||
        fail "the Windows archive's $file differs"
    done
    manual=$work/windows/$folder/kivot.txt
    if [ -f "$manual" ]; then
      grep -q 'kivot - make and apply difference files' "$manual" ||
        fail "kivot.txt shows no NAME line"
      grep -q $'^EXIT STATUS\r$' "$manual" || fail "kivot.txt has no section EXIT STATUS"
      [ "$(grep -c $'\r$' "$manual")" = "$(wc -l <"$manual")" ] ||
        fail "kivot.txt has lines that do not end in CR LF"
    else
      fail "the Windows archive has no kivot.txt"
    fi
    exe=$work/windows/$folder/kivot.exe
    if [ -f "$exe" ] && have x86_64-w64-mingw32-objdump binutils-mingw-w64-x86-64; then
      dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
      [ -n "$dlls" ] || fail "kivot.exe imports no DLL at all: not a Windows program?"
      # MinGW-w64's runtimes are named lib*.dll; Windows' own are not.
      grep -qi '^lib' <<<"$dlls" && fail "kivot.exe loads MinGW-w64's runtime: $dlls"
    fi
    wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
    if [ -f "$exe" ] && [ -x "$wine" ]; then
      # A fresh Wine prefix of its own; Wine's messages and its offers to
      # install Mono and Gecko left out.
      cat >"$work/kivot-wine" <<EOF
#!/bin/sh
WINEPREFIX='$work/wine' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' exec '$wine' '$exe' "\$@"
EOF
      chmod +x "$work/kivot-wine"
      # The first run makes the prefix, and says so on standard error.
      "$work/kivot-wine" --version >/dev/null 2>&1
      check_help "$work/kivot-wine" h "the Windows archive's kivot.exe"
      check_help "$work/kivot-wine" --help "the Windows archive's kivot.exe"
      check_version "$work/kivot-wine" "$version" "the Windows archive's kivot.exe"
    else
      skip "no Wine to run kivot.exe"
    fi
  else
    skip "unzip cannot be had"
  fi
fi

finish "packages"
