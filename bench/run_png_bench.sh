#!/usr/bin/env bash
# The PNG writing benchmark: builds the project with the benchmarks
# (-DQF_BENCHMARKS=ON, in build-bench/), runs bench_png (the host's PNG
# writer on 1 thread and on the process's pool, against libpng's own
# png_write_row, at levels 1, 6 and 9, on a 6000 x 4000 RGB noise picture),
# then saves the same pixels with Pillow at its default level (6) in one
# Python process (Debian's python3), best of RUNS, and prints the file
# sizes beside.
#
#   bench/run_png_bench.sh [bench_png flags, e.g. --benchmark_min_time=2]
#
# QF_BENCH_DIR overrides the build folder, QF_JOBS the parallel jobs,
# QF_BENCH_RUNS the Pillow runs (5).  Measures only: nothing here is a test,
# and nothing fails on a figure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${QF_BENCH_DIR:-$root/build-bench}"
jobs="${QF_JOBS:-$(nproc)}"
runs="${QF_BENCH_RUNS:-5}"

gen=()
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  gen=(-G Ninja)
fi
echo "run_png_bench.sh: configuring $dir"
cmake -S "$root" -B "$dir" "${gen[@]}" -DQF_WERROR=ON -DQF_BENCHMARKS=ON >/dev/null
echo "run_png_bench.sh: building bench_png"
cmake --build "$dir" --parallel "$jobs" --target bench_png >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/qf-png-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo
echo "== bench_png"
"$dir/bin/bench_png" "$@"

python=/usr/bin/python3
if ! [[ -x "$python" ]] || ! "$python" -c 'import PIL' 2>/dev/null; then
  echo "note: no Pillow for $python (python3-pil): its save is left out"
  exit 0
fi
echo
echo "== Pillow's save of the same pixels, default level, best of $runs"
"$dir/bin/bench_png" --write-picture="$work/noise.rgb"
"$python" - "$work/noise.rgb" "$work/pillow.png" "$runs" <<'EOF'
import os, sys, time
from PIL import Image
raw, out, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(raw, "rb") as f:
    image = Image.frombytes("RGB", (6000, 4000), f.read())
best = None
for _ in range(runs):
    start = time.perf_counter()
    image.save(out)
    took = time.perf_counter() - start
    best = took if best is None else min(best, took)
print("Pillow %s save: best %.0f ms, %d bytes" % (Image.__version__, best * 1000,
                                                 os.path.getsize(out)))
EOF
