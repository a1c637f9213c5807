#!/usr/bin/env bash
# The convert benchmark: the corpus (../shared/corpus) copied COPIES times
# (20 unless given) into a temporary folder, converted by
# `qfpsd convert --jobs 1` and by `qfpsd convert --jobs N` (N: the
# processor count unless given), each RUNS times (5) under /usr/bin/time,
# printing each run's wall, user and system seconds and peak memory, the
# median wall time of each and the speed-up.  Outputs go to a fresh folder
# on every run.  Documents the module refuses are part of the corpus and
# are counted as they fail.
#
#   bench/run_convert_bench.sh [build folder, default build/]
#
# QF_BENCH_COPIES, QF_BENCH_JOBS, QF_BENCH_RUNS override the figures.
# Measures only: nothing here is a test, and nothing fails on a figure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
tool="$build/bin/qfpsd"
corpus="$root/../shared/corpus"
copies="${QF_BENCH_COPIES:-20}"
jobs="${QF_BENCH_JOBS:-$(nproc)}"
runs="${QF_BENCH_RUNS:-5}"

[[ -x "$tool" ]] || { echo "run_convert_bench.sh: build $tool first (scripts/build.sh native)" >&2; exit 1; }
[[ -d "$corpus" ]] || { echo "run_convert_bench.sh: the corpus ($corpus) is absent" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "run_convert_bench.sh: /usr/bin/time is missing (Debian package 'time')" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qf-convert-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
for ((i = 1; i <= copies; ++i)); do
  mkdir -p "$work/in/copy$i"
  cp "$corpus"/*.psd "$work/in/copy$i/"
done
echo "run_convert_bench.sh: $(find "$work/in" -name '*.psd' | wc -l) documents," \
  "$(du -sh "$work/in" | cut -f1), $copies copies of the corpus; $runs runs each"

# One run: prints "WALL USER SYS MAXRSS_KB".
one_run() {
  rm -rf "$work/out"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "$tool" convert "$work/in" -o "$work/out" --jobs "$1" >/dev/null 2>&1 || true
  tail -n 1 "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A walls
one_run 1 >/dev/null  # warm the page cache
for n in 1 "$jobs"; do
  echo "== --jobs $n (wall s, user s, sys s, peak kB)"
  walls[$n]=""
  for ((r = 1; r <= runs; ++r)); do
    line="$(one_run "$n")"
    echo "  $line"
    walls[$n]+="${line%% *}"$'\n'
  done
done
m1="$(printf '%s' "${walls[1]}" | median)"
mn="$(printf '%s' "${walls[$jobs]}" | median)"
echo "median wall: --jobs 1 ${m1} s, --jobs $jobs ${mn} s; speed-up $(awk -v a="$m1" -v b="$mn" 'BEGIN { printf "%.2f", a / b }')" \
  "(0.7 x $jobs = $(awk -v j="$jobs" 'BEGIN { printf "%.1f", 0.7 * j }'))"
