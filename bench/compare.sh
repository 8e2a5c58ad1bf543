#!/usr/bin/env bash
# Times `kivot c` and `kivot x` on generated pairs of about 256 KB, on two
# versions of real shared libraries (out of the oldest and the newest package
# of each that the configured Debian archive offers, fetched with apt-get
# download into the temporary folder: libexpat.so.1, under the 256 KB
# dictionary, and libtiff.so.6, libcurl.so.4 and libxml2.so.2, from 560 KB to
# 1.7 MB, beyond it) and on a generated pair of 30 MB files, against the
# reference packer (the same program with the exhaustive scan; not on the
# 30 MB pair, where it would take hours), xdelta3 -9, bsdiff/bspatch and
# zstd -19 --patch-from, and prints the figures as tables: best wall time of
# RUNS runs (the reference runs once: it takes seconds), peak resident memory,
# patch sizes; `kivot --smallest c` beside the default create, sizes and
# times; kivot c's throughput on the 30 MB pair; and the totals over all pairs
# as ratios against each of the other tools, with the targets. Every tool's
# output is checked. A library the archive does not have in two versions (or
# that cannot be fetched) is left out.
#
# Usage: bench/compare.sh [BUILD_DIR]   (default: build-bench in the repository,
#        configured as Release with the benchmarks when it does not exist; a
#        given folder must have been configured with -DKIVOT_BUILD_BENCH=ON)
# RUNS=N sets the number of runs (default 7). Standard error of every tool
# goes to a pseudo-terminal, where kivot's progress line is meant to be read.
# BASELINE=PATH times another kivot binary (an earlier build, say) beside this
# one on every pair, C, --smallest C and X, checks that it writes the same QVF
# files, and adds its totals to the ratios.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
runs=${RUNS:-7}
timed="python3 $repo/bench/run_timed.py"

export DEBIAN_FRONTEND=noninteractive
install_quietly() {
  apt-get install -y -qq "$@" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "$@" >/dev/null 2>&1; }
}
dpkg -s libbenchmark-dev >/dev/null 2>&1 || install_quietly libbenchmark-dev

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVOT_BUILD_BENCH=ON \
    -DBUILD_TESTING=OFF -DKIVOT_STATIC_RUNTIME=ON -DKIVOT_STATIC=ON >/dev/null
fi
cmake --build "$build" --target kivot kivot_reference kivot_every_line make_pairs >/dev/null

missing=()
for tool in xdelta3 bsdiff zstd; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then install_quietly "${missing[@]}"; fi

kivot=$build/kivot
reference=$build/bench/kivot_reference
every_line=$build/bench/kivot_every_line
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pairs"
mapfile -t generated < <("$build/bench/make_pairs" "$work/pairs")
large=literal-heavy
pairs=()
for pair in "${generated[@]}"; do [[ $pair == "$large" ]] || pairs+=("$pair"); done

# Two versions of real libraries: out of the oldest and the newest package
# of each that the archive has (the release and its latest update).
# real_pair NAME PACKAGE MEMBER: NAME.old and NAME.new, the MEMBER (a pattern
# of the file in the package) of the two versions.
real_notes=()
real_pair() {
  local name=$1 package=$2 member=$3 available oldest newest v
  versions() { apt-cache madison "$package" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }'; }
  mapfile -t available < <(versions)
  if ((${#available[@]} < 2)) && [[ -z ${updated:-} ]]; then
    updated=1
    apt-get update -qq >/dev/null 2>&1 || true
    mapfile -t available < <(versions)
  fi
  oldest=${available[0]:-}
  newest=${available[0]:-}
  for v in "${available[@]}"; do
    dpkg --compare-versions "$v" lt "$oldest" && oldest=$v
    dpkg --compare-versions "$v" gt "$newest" && newest=$v
  done
  local note="$name: not measured (fewer than two versions of $package in the archive, or no download)."
  mkdir -p "$work/debs/$name"
  if [[ -n $oldest && $oldest != "$newest" ]] &&
    (cd "$work/debs/$name" && apt-get download -qq "$package=$oldest" "$package=$newest" >/dev/null 2>&1); then
    library() {
      dpkg-deb --fsys-tarfile "$work/debs/$name/${package}_${1//:/%3a}_"*.deb |
        tar -xO --wildcards "*/$member"
    }
    library "$oldest" >"$work/pairs/$name.old" || :
    library "$newest" >"$work/pairs/$name.new" || :
    if [[ -s $work/pairs/$name.old && -s $work/pairs/$name.new ]]; then
      pairs+=("$name")
      note="$name: ${member%'.*'} of Debian's $package $oldest (old, $(stat -c %s "$work/pairs/$name.old") bytes) and $newest (new, $(stat -c %s "$work/pairs/$name.new") bytes)."
    fi
  fi
  real_notes+=("$note")
}
real_pair libexpat libexpat1 'libexpat.so.1.*'
real_pair libtiff libtiff6 'libtiff.so.6.*'
real_pair libcurl libcurl4 'libcurl.so.4.*'
real_pair libxml2 libxml2 'libxml2.so.2.*'
pairs+=("$large")

# A figure the run left out (the reference on the 30 MB pair) shows as "skipped".
ms() { [[ $1 == skipped ]] && echo "$1" || awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
mb() { [[ $1 == skipped ]] && echo "$1" || awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() {
  [[ $1 == skipped ]] && echo "—" ||
    awk -v a="$1" -v b="$2" 'BEGIN { printf (a < b ? "%.2fx" : "%.0fx"), a / b }'
}
same() { cmp -s "$1" "$2" || { echo "$3: output differs" >&2; exit 1; }; }

times=()
memory=()
smallest=()
baseline_times=()
for pair in "${pairs[@]}"; do
  dir=$work/$pair
  mkdir -p "$dir/x"
  cp "$work/pairs/$pair.old" "$dir/OLD.BIN"
  cp "$work/pairs/$pair.new" "$dir/NEW.BIN"
  cp "$dir/OLD.BIN" "$dir/x/OLD.BIN"
  cd "$dir"

  r=$($timed "$runs" pty --remove D.QVF -- "$kivot" c D OLD.BIN NEW.BIN)
  read -r kc kcm <<<"$r"
  if [[ $pair == "$large" ]]; then
    rc=skipped rcm=skipped
    large_c=$kc
  else
    r=$($timed 1 pty --remove R.QVF -- "$reference" c R OLD.BIN NEW.BIN)
    read -r rc rcm <<<"$r"
    same D.QVF R.QVF "$pair: kivot against the reference"
  fi
  cp D.QVF x/D.QVF
  r=$(cd x && $timed "$runs" pty --remove NEW.BIN -- "$kivot" x D OLD.BIN NEW.BIN)
  read -r kx kxm <<<"$r"
  same x/NEW.BIN NEW.BIN "$pair: kivot x"
  r=$($timed "$runs" pty --remove S.QVF -- "$kivot" --smallest c S OLD.BIN NEW.BIN)
  read -r sc _ <<<"$r"
  cp S.QVF x/S.QVF
  (cd x && "$kivot" x S OLD.BIN S.BIN >/dev/null 2>&1)
  same x/S.BIN NEW.BIN "$pair: kivot x of the --smallest file"
  smallest+=("| $pair | $(stat -c %s D.QVF) | $(stat -c %s S.QVF) \
| $(awk -v d="$(stat -c %s D.QVF)" -v s="$(stat -c %s S.QVF)" 'BEGIN { printf "%.1f", (d - s) * 100 / d }') \
| $(ms "$kc") | $(ms "$sc") | $(awk -v a="$sc" -v b="$kc" 'BEGIN { printf "%.1f", a / b }')x |")
  if [[ -n ${BASELINE:-} ]]; then
    r=$($timed "$runs" pty --remove B.QVF -- "$BASELINE" c B OLD.BIN NEW.BIN)
    read -r bkc bkcm <<<"$r"
    same D.QVF B.QVF "$pair: kivot against the baseline"
    r=$(cd x && $timed "$runs" pty --remove NEW.BIN -- "$BASELINE" x D OLD.BIN NEW.BIN)
    read -r bkx _ <<<"$r"
    r=$($timed "$runs" pty --remove T.QVF -- "$BASELINE" --smallest c T OLD.BIN NEW.BIN)
    read -r bsc _ <<<"$r"
    same S.QVF T.QVF "$pair: kivot --smallest against the baseline"
    baseline_times+=("| $pair | $(ms "$kc") | $(ms "$bkc") | $(ms "$kx") | $(ms "$bkx") \
| $(ms "$sc") | $(ms "$bsc") | $(mb "$kcm") | $(mb "$bkcm") |")
  fi

  r=$($timed "$runs" pty -- xdelta3 -e -9 -f -s OLD.BIN NEW.BIN x.patch)
  read -r xc xcm <<<"$r"
  r=$($timed "$runs" pty -- xdelta3 -d -f -s OLD.BIN x.patch x.out)
  read -r xd xdm <<<"$r"
  same x.out NEW.BIN "$pair: xdelta3"
  r=$($timed "$runs" pty -- bsdiff OLD.BIN NEW.BIN b.patch)
  read -r bc bcm <<<"$r"
  r=$($timed "$runs" pty -- bspatch OLD.BIN b.out b.patch)
  read -r bd bdm <<<"$r"
  same b.out NEW.BIN "$pair: bsdiff"
  r=$($timed "$runs" pty -- zstd -q -f -19 --patch-from=OLD.BIN NEW.BIN -o z.patch)
  read -r zc zcm <<<"$r"
  r=$($timed "$runs" pty -- zstd -q -f -d --patch-from=OLD.BIN z.patch -o z.out)
  read -r zd zdm <<<"$r"
  same z.out NEW.BIN "$pair: zstd"

  size() { stat -c %s "$1"; }
  times+=("| $pair | $(ms "$kc") | $(ms "$rc") | $(ratio "$rc" "$kc") | $(ms "$xc") | $(ms "$bc") \
| $(ms "$zc") | $(ms "$kx") | $(ms "$xd") | $(ms "$bd") | $(ms "$zd") |")
  memory+=("| $pair | $(mb "$kcm") | $(mb "$rcm") | $(mb "$xcm") | $(mb "$bcm") | $(mb "$zcm") \
| $(mb "$kxm") | $(mb "$xdm") | $(mb "$bdm") | $(mb "$zdm") \
| $(size NEW.BIN) | $(size D.QVF) | $(size x.patch) | $(size b.patch) | $(size z.patch) |")
  if [[ $pair == "$large" ]]; then large_size=$(size NEW.BIN) large_qvf=$(size D.QVF); fi
  echo "$pair $kc $xc $bc $zc $kx $xd $bd $zd $sc ${bkc:-0} ${bkx:-0} ${bsc:-0}" >>"$work/totals"
  cd "$work"
done

echo "Pairs beyond the generated 256 KB ones: near-identical is a 256 KB text and the same after"
echo "6 edits of 1 to 8 bytes."
printf '%s\n' "${real_notes[@]}"
echo "$large: 30 MB of generated text and the same after 300 spread edits, most of it beyond"
echo "the 256 KB dictionary; the reference scan is skipped there (it would take hours)."
echo
echo "Best of $runs runs in ms (the reference: one run); speed-up = reference / kivot c."
echo
echo "| pair | kivot c | reference c | speed-up | xdelta3 -9 | bsdiff | zstd -19 | kivot x | xdelta3 -d | bspatch | zstd -d |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${times[@]}"
echo
echo "Peak resident memory in MB; sizes in bytes (kivot: the QVF file, header included)."
echo
echo "| pair | kivot c | reference c | xdelta3 -9 | bsdiff | zstd -19 | kivot x | xdelta3 -d | bspatch | zstd -d | new file | QVF | xdelta3 | bsdiff | zstd |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${memory[@]}"

echo
echo "kivot --smallest c beside kivot c: QVF sizes in bytes, how much smaller, best of $runs runs in ms."
echo
echo "| pair | kivot c | --smallest | smaller | kivot c ms | --smallest ms | time |"
echo "|---|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${smallest[@]}"

echo
awk -v n="$large_size" -v q="$large_qvf" -v s="$large_c" 'BEGIN {
  printf "Literal-heavy throughput: kivot c packs the %d-byte new file of %s in %.1f ms, %.1f MB/s (10^6 bytes) of the new file; the QVF file is %.3f times the new file (9/8 when all literals).\n",
    n, "'"$large"'", s * 1000, n / s / 1e6, q / n }'

if [[ -n ${BASELINE:-} ]]; then
  echo
  echo "This kivot beside the baseline ($BASELINE), best of $runs runs in ms; peak memory of C in MB."
  echo
  echo "| pair | kivot c | baseline c | kivot x | baseline x | --smallest c | baseline --smallest c | kivot c MB | baseline c MB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${baseline_times[@]}"
fi

# The totals over all pairs as ratios, and the targets: kivot c in 0.15 of
# bsdiff's time, kivot x in 0.6 of zstd -d's, the four-letter pair in 0.07 of
# bsdiff's, --smallest in at most 3 times the default's time on every pair, and
# 150 MB/s on literal-heavy.
echo
echo "Totals over the ${#pairs[@]} pairs (best of $runs runs each, added up): each ratio is kivot's time over the other tool's (lower is faster); without $large in brackets."
echo
awk -v large="$large" -v baseline="${BASELINE:+1}" -v lsize="${large_size:-0}" '
  function r(a, b) { return b > 0 ? sprintf("%.3f", a / b) : "—" }
  function row(what, k, kl, bk, bkl, peer, peerl, target) {
    printf "| %s | %s (%s) |", what, r(k, peer), r(kl, peerl)
    if (baseline) printf " %s (%s) |", r(bk, peer), r(bkl, peerl)
    printf " %s |\n", target
  }
  {
    for (i = 2; i <= 13; ++i) { t[i] += $i; if ($1 != large) tl[i] += $i }
    if ($1 == "four-letter") { fk = $2; fb = $4; fbk = $11 }
    if ($1 == large) { lk = $2; lbk = $11 }
    if ($2 > 0) { s = $10 / $2; if (s > worst) { worst = s; worstPair = $1 } }
    if ($11 > 0) { s = $13 / $11; if (s > bworst) { bworst = s; bworstPair = $1 } }
  }
  END {
    printf "| total | kivot c | xdelta3 -9 | bsdiff | zstd -19 | kivot x | xdelta3 -d | bspatch | zstd -d | --smallest c |"
    if (baseline) printf " baseline c | baseline x | baseline --smallest c |"
    printf "\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    if (baseline) printf "---:|---:|---:|"
    printf "\n| ms |"
    for (i = 2; i <= (baseline ? 13 : 10); ++i) printf " %.1f (%.1f) |", t[i] * 1000, tl[i] * 1000
    printf "\n\n| ratio | this kivot |"
    if (baseline) printf " baseline |"
    printf " target |\n|---|---:|"
    if (baseline) printf "---:|"
    printf "---:|\n"
    row("kivot c / bsdiff", t[2], tl[2], t[11], tl[11], t[4], tl[4], "0.15")
    row("kivot c / xdelta3 -9", t[2], tl[2], t[11], tl[11], t[3], tl[3], "")
    row("kivot c / zstd -19", t[2], tl[2], t[11], tl[11], t[5], tl[5], "")
    row("kivot x / bspatch", t[6], tl[6], t[12], tl[12], t[8], tl[8], "")
    row("kivot x / xdelta3 -d", t[6], tl[6], t[12], tl[12], t[7], tl[7], "")
    row("kivot x / zstd -d", t[6], tl[6], t[12], tl[12], t[9], tl[9], "0.6")
    printf "| four-letter: kivot c / bsdiff | %s |", r(fk, fb)
    if (baseline) printf " %s |", r(fbk, fb)
    printf " 0.07 |\n"
    printf "| --smallest c / kivot c, the worst pair | %.2f (%s) |", worst, worstPair
    if (baseline) printf " %.2f (%s) |", bworst, bworstPair
    printf " at most 3 |\n"
    printf "| %s: kivot c, MB/s of the new file | %.1f |", large, (lk > 0 ? lsize / lk / 1e6 : 0)
    if (baseline) printf " %.1f |", (lbk > 0 ? lsize / lbk / 1e6 : 0)
    printf " 150 |\n"
  }' "$work/totals"

# What the progress line costs when it is written after every token, on the
# pair with the most tokens (random data: one literal per byte).
echo
echo "Progress line on the random pair, kivot c in ms: at most 20 lines a second (shipped) against one line per token."
echo
echo "| standard error | shipped | one line per token |"
echo "|---|---:|---:|"
cd "$work/random"
for where in file pipe pty; do
  r=$($timed "$runs" "$where" --remove D.QVF -- "$kivot" c D OLD.BIN NEW.BIN)
  read -r shipped _ <<<"$r"
  r=$($timed 3 "$where" --remove D.QVF -- "$every_line" c D OLD.BIN NEW.BIN)
  read -r every _ <<<"$r"
  echo "| $where | $(ms "$shipped") | $(ms "$every") |"
done
