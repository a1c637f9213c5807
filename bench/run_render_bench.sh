#!/usr/bin/env bash
# The render benchmark: builds the project with the benchmarks
# (-DQF_BENCHMARKS=ON, in build-bench/), writes the generated 6000 x 4000
# document of 20 full-size layers, runs bench_render (fltLoad's forced
# render, rows dropped) on it and on the 30-layer 900 x 600 corpus
# document, then times whole processes of the forced render and of
# psd-tools' composite(force=True) on both under /usr/bin/time -v and prints
# wall time, peak resident memory and the speed ratio (and psd-tools' own
# time for open + composite, without the interpreter's start).  The peak is set
# beside the output bitmap (width x height x 4 bytes) plus 64 MiB.
#
#   bench/run_render_bench.sh [bench_render flags]
#
# QF_BENCH_DIR overrides the build folder, QF_JOBS the parallel jobs,
# QF_PEER_LIMIT_KIB the address space psd-tools may take (default 12 GiB).
# Measures only: nothing here is a test, and nothing fails on a figure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${QF_BENCH_DIR:-$root/build-bench}"
jobs="${QF_JOBS:-$(nproc)}"
python=/usr/bin/python3
[[ -x $python ]] || python=python3

if [[ ! -x /usr/bin/time ]]; then
  echo "run_render_bench.sh: /usr/bin/time is missing (Debian package 'time')" >&2
  exit 1
fi

gen=()
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  gen=(-G Ninja)
fi
echo "run_render_bench.sh: configuring $dir"
cmake -S "$root" -B "$dir" "${gen[@]}" -DQF_WERROR=ON -DQF_BENCHMARKS=ON >/dev/null
echo "run_render_bench.sh: building bench_render"
cmake --build "$dir" --parallel "$jobs" --target bench_render >/dev/null

docs="$(mktemp -d "${TMPDIR:-/tmp}/qf-render-bench.XXXXXX")"
trap 'rm -rf "$docs"' EXIT
large="$docs/layers20-6000x4000.psd"
"$dir/bin/bench_render" --write-document="$large"
files=("$large")
corpus="$root/../shared/corpus/rgb8-rle-30layers-masks-groups-900x600.psd"
if [[ -f "$corpus" ]]; then
  files=("$corpus" "$large")
else
  echo "run_render_bench.sh: $corpus is absent; the generated document only"
fi

echo
echo "== bench_render"
args=()
for f in "${files[@]}"; do args+=("--document=$f"); done
"$dir/bin/bench_render" "${args[@]}" "$@"

time_field() {
  sed -n "s/^[[:space:]]*$1: //p" "$2"
}
seconds() {  # m:ss.ss or h:mm:ss to seconds
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$1"
}

echo
echo "== whole processes"
printf '%-44s %-10s %10s %14s %s\n' document renderer seconds "max RSS KiB" note
for f in "${files[@]}"; do
  name="$(basename "$f" .psd)"
  /usr/bin/time -v -o "$docs/ours.time" "$dir/bin/bench_render" --render="$f" >/dev/null
  ours="$(seconds "$(time_field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$docs/ours.time")")"
  ours_rss="$(time_field 'Maximum resident set size (kbytes)' "$docs/ours.time")"
  bitmap_kib="$("$python" - "$f" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    h = f.read(26)
height, width = struct.unpack(">II", h[14:22])
print(width * height * 4 // 1024)
PY
)"
  printf '%-44s %-10s %10s %14s %s\n' "$name" qfpsd "$ours" "$ours_rss" \
    "output bitmap + 64 MiB = $((bitmap_kib + 65536)) KiB"
  note=""
  if ( ulimit -v "${QF_PEER_LIMIT_KIB:-12582912}"
       exec /usr/bin/time -v -o "$docs/peer.time" "$python" -c '
import logging, sys, time, warnings
logging.disable(logging.CRITICAL)
warnings.filterwarnings("ignore")
from psd_tools import PSDImage
start = time.perf_counter()
PSDImage.open(sys.argv[1]).composite(force=True)
print("%.3f" % (time.perf_counter() - start))
' "$f" ) >"$docs/peer.out" 2>"$docs/peer.err"; then
    peer="$(seconds "$(time_field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$docs/peer.time")")"
    peer_rss="$(time_field 'Maximum resident set size (kbytes)' "$docs/peer.time")"
    inside="$(cat "$docs/peer.out")"
    note="$(awk -v p="$peer" -v o="$ours" -v i="$inside" 'BEGIN {
      printf "qfpsd %.1fx faster; open + composite alone %.2f s", p / o, i }')"
  else
    peer="-"
    peer_rss="-"
    note="psd-tools failed: $(tail -1 "$docs/peer.err")"
  fi
  printf '%-44s %-10s %10s %14s %s\n' "$name" psd-tools "$peer" "$peer_rss" "$note"
done
