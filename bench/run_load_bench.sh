#!/usr/bin/env bash
# The load benchmark: builds the project with the benchmarks
# (-DQF_BENCHMARKS=ON, in build-bench/), runs bench_load (fltLoad beside
# stb_image on 6000 x 4000 RGB documents of noise and of flat colour), then
# runs whole processes of `qfpsd load FILE --null` under /usr/bin/time -v on
# those documents and on 6000 x 400 ones, and prints the wall time and the
# peak resident memory of each.  The module delivers rows one at a time, so
# the peak must not grow with the image height.
#
#   bench/run_load_bench.sh [bench_load flags, e.g. --benchmark_min_time=2]
#
# QF_BENCH_DIR overrides the build folder, QF_JOBS the parallel jobs.
# Measures only: nothing here is a test, and nothing fails on a figure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${QF_BENCH_DIR:-$root/build-bench}"
jobs="${QF_JOBS:-$(nproc)}"

if [[ ! -x /usr/bin/time ]]; then
  echo "run_load_bench.sh: /usr/bin/time is missing (Debian package 'time')" >&2
  exit 1
fi

gen=()
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  gen=(-G Ninja)
fi
echo "run_load_bench.sh: configuring $dir"
cmake -S "$root" -B "$dir" "${gen[@]}" -DQF_WERROR=ON -DQF_BENCHMARKS=ON >/dev/null
echo "run_load_bench.sh: building bench_load and qfpsd"
cmake --build "$dir" --parallel "$jobs" --target bench_load qfpsd >/dev/null

docs="$(mktemp -d "${TMPDIR:-/tmp}/qf-load-bench.XXXXXX")"
trap 'rm -rf "$docs"' EXIT

echo
echo "== bench_load"
"$dir/bin/bench_load" "$@"

echo
echo "== qfpsd load FILE --null, whole process"
"$dir/bin/bench_load" --write-documents="$docs" >/dev/null

# Field of /usr/bin/time -v output.
time_field() {
  sed -n "s/^[[:space:]]*$1: //p" "$2"
}

printf '%-22s %12s %10s %14s\n' document "file MiB" "wall" "max RSS KiB"
declare -A rss
for f in "$docs"/noisy-6000x4000.psd "$docs"/noisy-6000x400.psd \
         "$docs"/flat-6000x4000.psd "$docs"/flat-6000x400.psd; do
  name="$(basename "$f" .psd)"
  report="$docs/$name.time"
  /usr/bin/time -v -o "$report" "$dir/bin/qfpsd" load "$f" --null >/dev/null
  wall="$(time_field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$report")"
  rss[$name]="$(time_field 'Maximum resident set size (kbytes)' "$report")"
  size_mib="$(awk -v b="$(stat -c %s "$f")" 'BEGIN { printf "%.1f", b / 1048576 }')"
  printf '%-22s %12s %10s %14s\n' "$name" "$size_mib" "$wall" "${rss[$name]}"
done

echo
for kind in noisy flat; do
  tall="${rss[$kind-6000x4000]}"
  short="${rss[$kind-6000x400]}"
  awk -v k="$kind" -v t="$tall" -v s="$short" 'BEGIN {
    printf "%s: peak RSS at 4000 rows / at 400 rows = %.2f (difference %d KiB)\n",
           k, t / s, t - s }'
done
