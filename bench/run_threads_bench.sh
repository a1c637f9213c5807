#!/usr/bin/env bash
# The threaded paths against one thread, as whole processes under
# /usr/bin/time -v: builds the benchmarks (-DQF_BENCHMARKS=ON, in
# build-bench/), writes the generated documents, and prints wall time and
# peak resident memory of
#   - `qfpsd load FILE --null` of 6000 x 4000 CMYK, CMYK with transparency,
#     Lab (run-length) and RGB, RGBA and CMYK ZIP composites, with
#     QFPSD_LOAD_THREADS=1 and with the module's own choice, and the ratio;
#   - `qfpsd render FILE OUT.png --force` of 3000 x 2000 with 12 full-size
#     layers of noise (each in another blend mode), on one thread and on the
#     module's choice, beside psd-tools' composite(force=True) plus its
#     save to PNG.
#
#   bench/run_threads_bench.sh
#
# QF_BENCH_DIR overrides the build folder, QF_JOBS the parallel jobs,
# QF_BENCH_DOCS a folder that keeps the documents between runs.
# Measures only: nothing here is a test, and nothing fails on a figure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${QF_BENCH_DIR:-$root/build-bench}"
jobs="${QF_JOBS:-$(nproc)}"
python=/usr/bin/python3
[[ -x $python ]] || python=python3

if [[ ! -x /usr/bin/time ]]; then
  echo "run_threads_bench.sh: /usr/bin/time is missing (Debian package 'time')" >&2
  exit 1
fi

gen=()
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  gen=(-G Ninja)
fi
echo "run_threads_bench.sh: configuring $dir"
cmake -S "$root" -B "$dir" "${gen[@]}" -DQF_WERROR=ON -DQF_BENCHMARKS=ON >/dev/null
echo "run_threads_bench.sh: building bench_load, bench_render and qfpsd"
cmake --build "$dir" --parallel "$jobs" --target bench_load bench_render qfpsd >/dev/null

scratch="$(mktemp -d "${TMPDIR:-/tmp}/qf-threads-bench.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
docs="${QF_BENCH_DOCS:-$scratch}"
mkdir -p "$docs"
if [[ ! -f "$docs/cmyk-zip-6000x4000.psd" ]]; then
  "$dir/bin/bench_load" --write-colour-documents="$docs" >/dev/null
fi
noise="$docs/noise12-3000x2000.psd"
[[ -f "$noise" ]] || "$dir/bin/bench_render" --write-noise-document="$noise" >/dev/null

time_field() {
  sed -n "s/^[[:space:]]*$1: //p" "$2"
}
seconds() {  # m:ss.ss or h:mm:ss to seconds
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$1"
}
# run NAME COMMAND...: prints "seconds rss" of one whole process.
run() {
  /usr/bin/time -v -o "$scratch/t" "$@" >/dev/null 2>"$scratch/err" || {
    echo "run_threads_bench.sh: failed: $* ($(tail -1 "$scratch/err"))" >&2
    echo "- -"
    return
  }
  echo "$(seconds "$(time_field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$scratch/t")")" \
    "$(time_field 'Maximum resident set size (kbytes)' "$scratch/t")"
}

echo
echo "== composites: qfpsd load --null"
printf '%-34s %12s %12s %12s %12s %8s\n' document "1 thread s" "KiB" "threads s" "KiB" ratio
for name in cmyk-rle cmyka-rle lab-rle rgb-zip rgba-zip-predicted cmyk-zip; do
  f="$docs/$name-6000x4000.psd"
  read -r one one_rss < <(QFPSD_LOAD_THREADS=1 run "$dir/bin/qfpsd" load "$f" --null)
  read -r many many_rss < <(run "$dir/bin/qfpsd" load "$f" --null)
  printf '%-34s %12s %12s %12s %12s %8s\n' "$name" "$one" "$one_rss" "$many" "$many_rss" \
    "$(awk -v a="$one" -v b="$many" 'BEGIN { printf "%.1fx", a / (b < 0.01 ? 0.01 : b) }')"
done

echo
echo "== render: 3000 x 2000, 12 layers of noise, to PNG"
printf '%-34s %12s %12s\n' renderer seconds "max RSS KiB"
read -r one one_rss < <(QFPSD_LOAD_THREADS=1 run "$dir/bin/qfpsd" render "$noise" "$scratch/one.png" --force)
printf '%-34s %12s %12s\n' "qfpsd render, 1 thread" "$one" "$one_rss"
read -r many many_rss < <(run "$dir/bin/qfpsd" render "$noise" "$scratch/many.png" --force)
printf '%-34s %12s %12s\n' "qfpsd render" "$many" "$many_rss"
read -r drawn drawn_rss < <(run "$dir/bin/bench_render" --render="$noise")
printf '%-34s %12s %12s\n' "the drawing alone (no PNG)" "$drawn" "$drawn_rss"
cmp -s "$scratch/one.png" "$scratch/many.png" || echo "run_threads_bench.sh: the PNGs differ" >&2
# Bytes the drawing reads through system calls (Linux), against the file's
# size: each byte once is the aim, also when the bands start everywhere.
for threads in 1 0; do
  label="bands"
  [[ $threads == 1 ]] && label="1 thread"
  read_bytes="$(QFPSD_LOAD_THREADS=$threads "$dir/bin/bench_render" --render="$noise" |
    sed -n 's/.*, \([0-9-]*\) bytes read$/\1/p')"
  printf '%-34s %12s bytes read of %s\n' "the drawing, $label" "$read_bytes" "$(stat -c %s "$noise")"
done
read -r peer peer_rss < <(run "$python" -c '
import logging, sys, warnings
logging.disable(logging.CRITICAL)
warnings.filterwarnings("ignore")
from psd_tools import PSDImage
PSDImage.open(sys.argv[1]).composite(force=True).save(sys.argv[2])
' "$noise" "$scratch/peer.png")
printf '%-34s %12s %12s\n' "psd-tools composite + save" "$peer" "$peer_rss"
awk -v p="$peer" -v o="$many" 'BEGIN { if (p != "-") printf "qfpsd render is %.1fx psd-tools\n", p / o }'
