#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/ with our own command C: QVF files
# against the fuzz targets' old file (header), their token streams (decoder),
# a few command lines (command_line), the API target's round trips and QVF
# files (api), and the finder target's squeezed and tiled files (finder).
# Usage: fuzz/make_corpus.sh KIVOT
set -euo pipefail
kivot=$(realpath "$1")
root=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The old file of fuzz/fuzz_files.h: numbered lines, 3,000 bytes.
old() {
  local line text=''
  for ((line = 0; ${#text} < 3000; line++)); do
    text+=$(printf 'line %d: the quick brown fox\r\n_' $((line * 7919 % 1000)))
    text=${text%_}
  done
  printf '%s' "${text:0:3000}"
}
old >OLD.TXT

make_new() {  # name, then the bytes on standard input
  cat >"$1"
}
old | sed 's/quick/slow/' | make_new EDIT.TXT
old | make_new SAME.TXT
: | make_new EMPTY.TXT
printf 'x' | make_new ONE.TXT
{ old; old | head -c 700; printf 'tail'; } | make_new LONGER.TXT
head -c 600 /dev/urandom | make_new NOISE.BIN

rm -rf "$root/corpus"
mkdir -p "$root/corpus/header" "$root/corpus/decoder" "$root/corpus/command_line" "$root/corpus/api" \
  "$root/corpus/finder"
for new in EDIT.TXT SAME.TXT EMPTY.TXT ONE.TXT LONGER.TXT NOISE.BIN; do
  "$kivot" c "${new%.*}.QVF" OLD.TXT "$new" >/dev/null 2>&1
  cp "${new%.*}.QVF" "$root/corpus/header/"
  # The decoder's input: a fill selector (70,000 bytes), the stream's own
  # length as PackedSize, no write limit, then the token stream.
  header=$(($(od -An -tu1 -N1 "${new%.*}.QVF") + 2))
  { printf '\002\000\377'; tail -c +$((header + 1)) "${new%.*}.QVF" | head -c -1; } \
    >"$root/corpus/decoder/${new%.*}"
  # The API target's: a round trip of the new file against the fixed old
  # file, and the QVF file applied.
  { printf '\000\001\000\021'; cat "$new"; } >"$root/corpus/api/make-${new%.*}"
  { printf '\001'; cat "${new%.*}.QVF"; } >"$root/corpus/api/apply-${new%.*}"
done

i=0
while IFS= read -r line; do
  printf '%b' "$line" >"$root/corpus/command_line/$i"
  i=$((i + 1))
done <<'LINES'
c\0old.txt\0new.txt
c\0diff\0old.txt\0new.txt
x\0diff
x\0sub/diff.qvf\0old.txt\0sub\\\\new.txt
h
diff.qvf
x\0a:b.qvf\0\x82\xa0.txt\0\xe3\x81\x82.txt
--help\0x\0diff
--version
LINES

# The finder target's: squeeze selector (1, 2, 3, 4 or all 256 values), tile
# period - 1, old size / 2, shape (1: tiles changed, 2: the new file starts
# with old bytes from (shape >> 2) on), cap on the longest match (0: none),
# then the bytes: digits of counting numbers, which tile unevenly.
digits() { seq "$1" "$2" | tr -d '\n'; }
while read -r name head from to; do
  { printf '%b' "$head"; digits "$from" "$to"; } >"$root/corpus/finder/$name"
done <<'SEEDS'
two-values-period-7 \001\006\377\002\000 1 200
four-values-one-byte-tiles \003\000\144\003\000 5 150
all-values-period-200-capped \004\307\377\312\020 1 400
one-value \000\000\040\000\000 1 60
three-values-changed-tiles \002\077\377\001\005 100 400
SEEDS
