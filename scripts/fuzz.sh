#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and fuzzes each one
# for a bounded time from the corpus kept in the repository
# (fuzz/corpus/<target>/), the builder's seed documents and the
# shared corpus.  Exits non-zero on any crash, leak, sanitizer report or
# allocation beyond the malloc limit.
#
#   scripts/fuzz.sh                 every target, QF_FUZZ_SECONDS each (default 180)
#   scripts/fuzz.sh fuzz_load       only the targets named
#   QF_FUZZ_GROW=1 scripts/fuzz.sh  fuzz, then merge what was found into the
#                                   repository's corpus, minimised (-merge=1),
#                                   keeping only files of at most
#                                   QF_FUZZ_MAX_FILE bytes (default 8192)
#
# QF_FUZZ_WORKERS (default 1) runs that many fuzzing processes per target
# (-jobs/-workers); QF_JOBS bounds the build; QF_FUZZ_BUILD_DIR (default
# build-fuzz) lets two runs go on side by side.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${QF_FUZZ_SECONDS:-180}"
workers="${QF_FUZZ_WORKERS:-1}"
grow="${QF_FUZZ_GROW:-0}"
max_file="${QF_FUZZ_MAX_FILE:-8192}"
jobs="${QF_JOBS:-$(nproc)}"
dir="${QF_FUZZ_BUILD_DIR:-build-fuzz}"
fuzz_src=fuzz

# Every target; a new one is added here (and in the fuzz CMakeLists).
all_targets=(fuzz_info fuzz_load fuzz_roundtrip fuzz_render fuzz_host)
# Targets whose input is a PSD file behind a request byte: they are seeded
# with documents as well as with their corpus.
file_targets=" fuzz_info fuzz_load fuzz_render "
# Targets whose input is a whole PSD file, seeded with the documents alone.
document_targets=" fuzz_host "
# An allocation out of proportion to the input is a finding, not a slow run.
malloc_limit_mb=512
# The host target's outputs, once the module has vouched for them, may be
# up to 4128 times its input (deflate's 1032 to 1, four samples drawn for
# each channel stored): inputs of at most 64 KiB keep them under the limit.
declare -A max_len=([fuzz_host]=65536)

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

generator=()
command -v ninja >/dev/null && [[ ! -f "$dir/Makefile" ]] && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B "$dir" "${generator[@]}" -DQF_FUZZ=ON -DQF_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$jobs" --target qf_fuzz_seeds "${targets[@]}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Seeds of a file target: the builder's documents and, when the shared
# corpus is beside the project, its small documents, each behind the
# request bytes the targets read first.  A run that grows the kept corpus
# leaves the shared documents out: what it keeps goes into the repository,
# and the shared files never do.
make_seeds() {
  local seeds=$1 whole=$2
  if [[ $whole == 1 ]]; then
    "$dir/bin/qf_fuzz_seeds" --documents "$seeds" >/dev/null
  else
    "$dir/bin/qf_fuzz_seeds" "$seeds" >/dev/null
  fi
  local corpus="$root/../shared/corpus"
  [[ -d "$corpus" && $grow != 1 ]] || return 0
  for f in "$corpus"/*.psd "$corpus"/*.psb; do
    [[ -f "$f" && $(stat -c %s "$f") -le 200000 ]] || continue
    if [[ $whole == 1 ]]; then
      cp "$f" "$seeds/corpus-$(basename "$f")"
      continue
    fi
    # Large documents (version 2) behind requests with the large document
    # bit (0x20) of the file targets that have one.
    local requests=('\x00' '\x01' '\x02')
    if [[ $(od -An -tx1 -j4 -N2 "$f" | tr -d ' ') == 0002 ]]; then
      requests=('\x20' '\x21' '\x22')
    fi
    for request in "${requests[@]}"; do
      { printf "$request"; cat "$f"; } >"$seeds/corpus-$(basename "$f")-${request:2}"
    done
  done
}

for target in "${targets[@]}"; do
  kept="$fuzz_src/corpus/$target"
  seeds="$dir/seeds-$target"
  work="$dir/corpus-$target"
  crashes="$dir/crashes-$target"
  rm -rf "$seeds" "$crashes" "$work" "$dir/$target".worker-*.log
  mkdir -p "$seeds" "$work" "$crashes" "$kept"
  [[ $file_targets == *" $target "* ]] && make_seeds "$seeds" 0
  [[ $document_targets == *" $target "* ]] && make_seeds "$seeds" 1
  dict="$fuzz_src/dictionaries/$target.dict"
  [[ -f $dict ]] || dict="$fuzz_src/dictionaries/psd.dict"

  options=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb="$malloc_limit_mb"
           -timeout=20 -print_final_stats=1 -dict="$root/$dict" -artifact_prefix="$root/$crashes/")
  if [[ $workers -gt 1 ]]; then
    options+=(-jobs="$workers" -workers="$workers")
  fi
  [[ -n ${max_len[$target]:-} ]] && options+=(-max_len="${max_len[$target]}")
  echo "fuzz.sh: $target for ${seconds}s ($workers worker(s), $(ls "$kept" | wc -l) kept inputs)"
  # New inputs go to the first directory only: the kept corpus is read.
  if ! (cd "$dir" && "$root/$dir/bin/$target" "${options[@]}" "$root/$work" "$root/$kept" \
          "$root/$seeds" >"$root/$dir/$target.log" 2>&1); then
    tail -50 "$dir/$target.log"
    for log in "$dir"/fuzz-*.log; do [[ -f $log ]] && tail -30 "$log"; done
    echo "fuzz.sh: $target FAILED (inputs in $crashes)"
    exit 1
  fi
  # With several workers each writes its own log (fuzz-N.log); they are
  # kept beside the target's for the figures.
  for log in "$dir"/fuzz-*.log; do
    [[ -f $log ]] && mv "$log" "$dir/$target.worker-${log##*/fuzz-}"
  done
  for log in "$dir/$target.log" "$dir/$target".worker-*.log; do
    [[ -f $log ]] || continue
    echo "  ${log##*/}: $(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)," \
      "$(grep -oE 'number_of_executed_units: [0-9]+' "$log" | tail -1)"
  done

  if [[ $grow == 1 ]]; then
    # A fresh minimal set covering the kept corpus and everything new,
    # then back into the repository, small files only.
    merged="$dir/merged-$target"
    rm -rf "$merged" && mkdir -p "$merged"
    "$dir/bin/$target" -merge=1 -max_len="$max_file" -rss_limit_mb=2048 \
      -malloc_limit_mb="$malloc_limit_mb" -timeout=20 "$merged" "$kept" "$work" \
      >"$dir/$target.merge.log" 2>&1
    find "$merged" -type f -size +"${max_file}c" -delete
    rm -rf "$kept" && mv "$merged" "$kept"
    echo "fuzz.sh: $target corpus now $(ls "$kept" | wc -l) files, $(du -sk "$kept" | cut -f1) KiB"
  fi
done
echo "fuzz.sh: OK"
