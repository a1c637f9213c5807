#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for a
# bounded time, seeded from the builder's documents and the shared corpus.
# Exits non-zero on any crash, leak or sanitizer report.
#
#   scripts/fuzz.sh            QF_FUZZ_SECONDS per target (default 60)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${QF_FUZZ_SECONDS:-60}"
jobs="${QF_JOBS:-$(nproc)}"
dir=build-fuzz
targets=(fuzz_info fuzz_load fuzz_render)

generator=()
command -v ninja >/dev/null && [[ ! -f "$dir/Makefile" ]] && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B "$dir" "${generator[@]}" -DQF_FUZZ=ON -DQF_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$jobs" --target qf_fuzz_seeds "${targets[@]}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for target in "${targets[@]}"; do
  seeds="$dir/seeds-$target"
  work="$dir/corpus-$target"
  crashes="$dir/crashes-$target"
  rm -rf "$seeds" "$crashes"
  mkdir -p "$seeds" "$work" "$crashes"
  "$dir/bin/qf_fuzz_seeds" "$seeds" >/dev/null
  # Real documents as seeds too, behind a request byte, when the corpus is
  # beside the project; small ones only, so that runs stay fast.
  corpus="$root/../shared/corpus"
  if [[ -d "$corpus" ]]; then
    for f in "$corpus"/*.psd; do
      [[ $(stat -c %s "$f") -le 200000 ]] || continue
      for request in '\x00' '\x01' '\x02'; do
        { printf "$request"; cat "$f"; } >"$seeds/corpus-$(basename "$f")-${request:2}"
      done
    done
  fi
  echo "fuzz.sh: $target for ${seconds}s"
  "$dir/bin/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$seeds" \
    2>"$dir/$target.log" || { tail -50 "$dir/$target.log"; echo "fuzz.sh: $target FAILED"; exit 1; }
  grep -E 'stat::number_of_executed_units|Done' "$dir/$target.log" | tail -2
done
echo "fuzz.sh: OK"
