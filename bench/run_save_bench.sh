#!/usr/bin/env bash
# The save benchmark: builds the project with the benchmarks
# (-DQF_BENCHMARKS=ON, in build-bench/), runs bench_save (fltSave of
# 6000 x 4000 RGB images of noise and of flat colour from memory), then
# saves the same pixels, as whole processes under /usr/bin/time -v, with
# the peers' PSD writers and with `qfpsd save` from a PNG file:
#
#   ImageMagick  convert -size 6000x4000 -depth 8 rgb:F -compress RLE out.psd
#   psd-tools    PSDImage.frompil(Image.frombytes("RGB", ...)).save(out)
#                (Debian's python3; the writer's own time is printed too)
#   qfpsd save   qfpsd save F.png out.psd (reads the PNG, then fltSave)
#
# and prints the wall time, the peak resident memory and the file size of
# each.  Every writer compresses with run-length rows.  A peer that is
# missing is left out with a note.
#
#   bench/run_save_bench.sh [bench_save flags, e.g. --benchmark_min_time=2]
#
# QF_BENCH_DIR overrides the build folder, QF_JOBS the parallel jobs.
# Measures only: nothing here is a test, and nothing fails on a figure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${QF_BENCH_DIR:-$root/build-bench}"
jobs="${QF_JOBS:-$(nproc)}"
width=6000
height=4000

if [[ ! -x /usr/bin/time ]]; then
  echo "run_save_bench.sh: /usr/bin/time is missing (Debian package 'time')" >&2
  exit 1
fi

gen=()
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  gen=(-G Ninja)
fi
echo "run_save_bench.sh: configuring $dir"
cmake -S "$root" -B "$dir" "${gen[@]}" -DQF_WERROR=ON -DQF_BENCHMARKS=ON >/dev/null
echo "run_save_bench.sh: building bench_save and qfpsd"
cmake --build "$dir" --parallel "$jobs" --target bench_save qfpsd >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/qf-save-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo
echo "== bench_save"
"$dir/bin/bench_save" "$@"

echo
echo "== the same pixels through each writer, whole process"
"$dir/bin/bench_save" --write-pictures="$work" >/dev/null

# Debian's ImageMagick and python3: others on PATH may lack the peers.
convert=""
if [[ -x /usr/bin/convert ]]; then
  convert=/usr/bin/convert
elif command -v convert >/dev/null 2>&1; then
  convert="$(command -v convert)"
fi
python=/usr/bin/python3
have_psd_tools=0
if [[ -x "$python" ]] && "$python" -c 'import psd_tools, PIL' 2>/dev/null; then
  have_psd_tools=1
fi
[[ -n "$convert" ]] || echo "note: no ImageMagick (imagemagick): its writer and qfpsd save from PNG are left out"
(( have_psd_tools )) || echo "note: no psd-tools and Pillow for $python (python3-psd-tools, python3-pil): left out"

cat >"$work/psd_tools_save.py" <<'EOF'
import sys, time
from PIL import Image
from psd_tools import PSDImage
raw, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(raw, "rb") as f:
    image = Image.frombytes("RGB", (width, height), f.read())
start = time.perf_counter()
PSDImage.frompil(image).save(out)
print("%.2f" % (time.perf_counter() - start))
EOF

# Field of /usr/bin/time -v output.
time_field() {
  sed -n "s/^[[:space:]]*$1: //p" "$2"
}

# measure NAME PICTURE OUT COMMAND...: one row of the table.
measure() {
  local name="$1" picture="$2" out="$3"
  shift 3
  local report="$work/time.txt" note=""
  if ! /usr/bin/time -v -o "$report" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt"; then
    printf '%-12s %-7s %s\n' "$name" "$picture" "failed: $(head -c 200 "$work/stderr.txt")"
    return 0
  fi
  if [[ "$name" == psd-tools ]]; then
    note="(writer alone $(cat "$work/stdout.txt") s)"
  fi
  local wall rss size
  wall="$(time_field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$report")"
  rss="$(time_field 'Maximum resident set size (kbytes)' "$report")"
  size="$(awk -v b="$(stat -c %s "$out")" 'BEGIN { printf "%.1f", b / 1048576 }')"
  printf '%-12s %-7s %10s %14s %9s  %s\n' "$name" "$picture" "$wall" "$rss" "$size" "$note"
  rm -f "$out"
}

printf '%-12s %-7s %10s %14s %9s\n' writer picture wall "max RSS KiB" "file MiB"
for picture in noisy flat; do
  raw="$work/$picture-${width}x${height}.rgb"
  if [[ -n "$convert" ]]; then
    measure ImageMagick "$picture" "$work/im.psd" \
      "$convert" -size "${width}x${height}" -depth 8 "rgb:$raw" -compress RLE "$work/im.psd"
  fi
  if (( have_psd_tools )); then
    measure psd-tools "$picture" "$work/pt.psd" \
      "$python" "$work/psd_tools_save.py" "$raw" "$width" "$height" "$work/pt.psd"
  fi
  if [[ -n "$convert" ]]; then
    # The PNG is made outside the measurement, quickly compressed.
    "$convert" -size "${width}x${height}" -depth 8 "rgb:$raw" \
      -define png:compression-level=1 "$work/$picture.png"
    measure "qfpsd save" "$picture" "$work/qf.psd" \
      "$dir/bin/qfpsd" save "$work/$picture.png" "$work/qf.psd"
    rm -f "$work/$picture.png"
  fi
done
