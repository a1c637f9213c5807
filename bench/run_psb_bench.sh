#!/usr/bin/env bash
# The large document benchmark: builds qfpsd (in build-bench/), then
#   * saves one 6000 x 4000 RGB picture as a PSD and as a PSB (both
#     run-length) and times `qfpsd load FILE --null` on each, the median of
#     QF_BENCH_RUNS runs (5), with the composite threads and on one thread;
#   * writes a 100,000 x 30,000 grey PSB (run-length rows of one colour,
#     47 MB) and reports the wall time and peak resident memory of
#     `qfpsd load --null` on it (also with eight threads on two
#     processors, as on a busy machine), which must stay bounded by a few
#     rows, and
#     of `qfpsd load` and `qfpsd render` of it to a PNG (3 GB of rows),
#     which the PNG writer takes as they come: bounded by a few rows and
#     the chunks its helpers deflate.
#
#   bench/run_psb_bench.sh
#
# QF_BENCH_DIR overrides the build folder, QF_JOBS the parallel jobs.
# Measures only: nothing here is a test, and nothing fails on a figure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${QF_BENCH_DIR:-$root/build-bench}"
jobs="${QF_JOBS:-$(nproc)}"
runs="${QF_BENCH_RUNS:-5}"
python=/usr/bin/python3

for need in /usr/bin/time "$python"; do
  if [[ ! -x $need ]]; then
    echo "run_psb_bench.sh: $need is missing" >&2
    exit 1
  fi
done

gen=()
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  gen=(-G Ninja)
fi
echo "run_psb_bench.sh: configuring $dir"
cmake -S "$root" -B "$dir" "${gen[@]}" -DQF_WERROR=ON -DQF_BENCHMARKS=ON >/dev/null
echo "run_psb_bench.sh: building qfpsd"
cmake --build "$dir" --parallel "$jobs" --target qfpsd Qfpsbu >/dev/null
tool="$dir/bin/qfpsd"

docs="$(mktemp -d "${TMPDIR:-/tmp}/qf-psb-bench.XXXXXX")"
trap 'rm -rf "$docs"' EXIT

"$python" - "$docs" <<'EOF'
import struct, sys
import numpy as np
from PIL import Image

out = sys.argv[1]
h, w = 4000, 6000
y, x = np.mgrid[0:h, 0:w]
picture = np.stack([(x // 7) % 256, (y // 5) % 256, ((x + y) // 11) % 256], 2).astype(np.uint8)
rng = np.random.default_rng(1)
picture[::3, ::5] = rng.integers(0, 256, picture[::3, ::5].shape, dtype=np.uint8)
Image.fromarray(picture).save(out + "/picture.png")

# 100,000 x 30,000 grey, every row one run of 0x40.
w, h = 100000, 30000
row = b""
left = w
while left:
    n = min(128, left)
    row += bytes([(257 - n) & 0xFF, 0x40])
    left -= n
with open(out + "/huge.psb", "wb") as f:
    f.write(b"8BPS" + struct.pack(">H", 2) + b"\0" * 6 + struct.pack(">HIIHH", 1, h, w, 8, 1))
    f.write(struct.pack(">IIQH", 0, 0, 0, 1))
    f.write(struct.pack(">I", len(row)) * h)
    for _ in range(h):
        f.write(row)
EOF

"$tool" save "$docs/picture.png" "$docs/picture.psd" --depth 24 >/dev/null
"$tool" save "$docs/picture.png" "$docs/picture.psb" --depth 24 >/dev/null

# The median wall time of `runs` loads, in seconds.
median_load() {
  local file=$1 times=()
  for ((i = 0; i < runs; ++i)); do
    times+=("$( { /usr/bin/time -f %e "$tool" load "$file" --null >/dev/null; } 2>&1 | tail -1)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

echo
echo "== composite decode, 6000 x 4000 RGB run-length, median of $runs"
for threads in default 1; do
  for kind in psd psb; do
    if [[ $threads == 1 ]]; then
      t=$(QFPSD_LOAD_THREADS=1 median_load "$docs/picture.$kind")
    else
      t=$(median_load "$docs/picture.$kind")
    fi
    printf '%-4s threads %-8s %s s  (%s bytes)\n' "$kind" "$threads" "$t" \
      "$(stat -c %s "$docs/picture.$kind")"
  done
done

echo
echo "== 100,000 x 30,000 grey PSB, load --null"
for threads in default 1; do
  if [[ $threads == 1 ]]; then
    line=$( { QFPSD_LOAD_THREADS=1 /usr/bin/time -f '%e s, peak %M KiB' "$tool" load "$docs/huge.psb" --null >/dev/null; } 2>&1 | tail -1)
  else
    line=$( { /usr/bin/time -f '%e s, peak %M KiB' "$tool" load "$docs/huge.psb" --null >/dev/null; } 2>&1 | tail -1)
  fi
  printf 'threads %-8s %s\n' "$threads" "$line"
done
# Busy processors, as where other work shares the machine: eight workers
# on two processors make every handover between them wait for a turn.
if command -v taskset >/dev/null 2>&1; then
  line=$( { QFPSD_LOAD_THREADS=8 taskset -c 0,1 /usr/bin/time -f '%e s, peak %M KiB' "$tool" load "$docs/huge.psb" --null >/dev/null; } 2>&1 | tail -1)
  printf 'threads %-8s %s\n' "8 on 2" "$line"
fi

echo
echo "== 100,000 x 30,000 grey PSB to PNG (streamed rows)"
for command in load render; do
  for threads in default 1; do
    env=()
    if [[ $threads == 1 ]]; then env=(QFPSD_LOAD_THREADS=1); fi
    line=$( { env "${env[@]}" /usr/bin/time -f '%e s, peak %M KiB' "$tool" "$command" "$docs/huge.psb" "$docs/huge.png" >/dev/null; } 2>&1 | tail -1)
    printf '%-6s threads %-8s %s  (%s bytes)\n' "$command" "$threads" "$line" "$(stat -c %s "$docs/huge.png")"
    rm -f "$docs/huge.png"
  done
done
