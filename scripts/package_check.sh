#!/usr/bin/env bash
# What others get from a native build: installs it into a scratch prefix,
# builds the host of packaging/consumer/ against that tree (find_package and
# pkg-config) and runs it on the tool's sample document and a corpus
# document, makes the Debian package and runs the tool from it unpacked,
# renders the man page and tries the bash completion.  One PASS, FAIL or
# SKIP line per step, then a count; exits non-zero when a step failed.
#
#   scripts/package_check.sh [BUILD]     (default: build, built already)
#
# QF_KEEP_PACKAGE_CHECK=1 keeps the scratch folder (its path is printed).
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(cd "${1:-build}" 2>/dev/null && pwd)" || { echo "package_check: no build folder ${1:-build}"; exit 1; }
if [[ ! -f "$build/CPackConfig.cmake" ]]; then
  echo "package_check: $build is not a native Linux build (no CPackConfig.cmake)"
  exit 1
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/qfpsd-package.XXXXXX")"
if [[ "${QF_KEEP_PACKAGE_CHECK:-0}" == 1 ]]; then
  echo "package_check: scratch folder $work"
else
  trap 'rm -rf "$work"' EXIT
fi
prefix="$work/prefix"
version="$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION "([^"]*)"\).*/\1/p' "$build/CPackConfig.cmake")"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# The tools run as a user's would: no library path from the environment.
unset LD_LIBRARY_PATH

# A small 8-bit RGB document of the corpus and its size, from the manifest.
corpus="$root/../shared/corpus"
corpus_doc=rgb8-rle-32x32-gimp-2.8.10.psd
corpus_size=""
if [[ -f "$corpus/MANIFEST.tsv" ]]; then
  corpus_size="$(awk -F'\t' -v f="$corpus_doc" '$1 == f { print $11, $12, $9 * $10 }' "$corpus/MANIFEST.tsv")"
fi

passed=0 failed=0 skipped=0
# step NAME COMMAND...: runs the command with its output in a log, shown
# only when it fails.
step() {
  local name="$1" log
  shift
  log="$work/log-${name//[^A-Za-z0-9]/_}.txt"
  if "$@" >"$log" 2>&1; then
    echo "package_check: PASS $name"
    passed=$((passed + 1))
  else
    echo "package_check: FAIL $name"
    sed 's/^/    /' "$log" | tail -n 40
    failed=$((failed + 1))
  fi
}
skip() {
  echo "package_check: SKIP $1"
  skipped=$((skipped + 1))
}

need_files() {
  local dir="$1" f
  shift
  for f in "$@"; do
    [[ -e "$dir/$f" ]] || { echo "missing: $dir/$f"; return 1; }
  done
}

# The tool of a tree runs from where it is: its run path is relative and
# names no build folder.
tool_runs() {
  local tool="$1" out="$2" paths
  paths="$(readelf -d "$tool" | grep -E 'R(UN)?PATH')"
  echo "$tool: $paths"
  [[ "$paths" == *'$ORIGIN'* ]] || { echo "the run path is not relative"; return 1; }
  if readelf -d "$tool" "$(dirname "$tool")"/../lib/*.so | grep -F "$build"; then
    echo "a run path names the build folder"
    return 1
  fi
  "$tool" --version && "$tool" sample "$out" && "$tool" info "$out"
}

installed_files=(
  bin/qfpsd lib/libQfpsdu.so lib/libQfpsbu.so lib/libQvkrnu.so lib/libQvclru.so lib/libQvimgclru.so
  lib/libQvimgefxu.so lib/libqfplatform.so lib/libqf_status.a
  include/qfpsd/qf_records.h include/qfpsd/qf_kernel.h include/qfpsd/qf_status.h
  lib/cmake/Qfpsdu/QfpsduConfig.cmake lib/cmake/Qfpsdu/QfpsduConfigVersion.cmake
  lib/cmake/Qfpsdu/QfpsduTargets.cmake lib/pkgconfig/qfpsdu.pc
  share/man/man1/qfpsd.1.gz share/bash-completion/completions/qfpsd
)

install_tree() {
  cmake --install "$build" --prefix "$prefix" && need_files "$prefix" "${installed_files[@]}" &&
    tool_runs "$prefix/bin/qfpsd" "$work/sample.psd"
}

# read_composite on the sample document (64 x 48, 8-bit RGB) and, where
# the corpus is, on the corpus document.
run_consumer() {
  local program="$1"
  "$program" "$work/sample.psd" 64 48 24 || return 1
  if [[ -n "$corpus_size" ]]; then
    # shellcheck disable=SC2086
    "$program" "$corpus/$corpus_doc" $corpus_size || return 1
  fi
}

consumer_cmake() {
  local dir="$work/consumer-cmake"
  cmake -S packaging/consumer -B "$dir" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" &&
    grep -qxF "Qfpsdu_DIR:PATH=$prefix/lib/cmake/Qfpsdu" "$dir/CMakeCache.txt" &&
    cmake --build "$dir" && run_consumer "$dir/read_composite"
}

consumer_pkg_config() {
  local libdir
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  [[ "$(pkg-config --modversion qfpsdu)" == "$version" ]] || { echo "pkg-config --modversion qfpsdu is not $version"; return 1; }
  libdir="$(pkg-config --variable=libdir qfpsdu)"
  # shellcheck disable=SC2046
  c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror packaging/consumer/read_composite.cpp \
    $(pkg-config --cflags --libs qfpsdu) -Wl,-rpath,"$libdir" -o "$work/read_composite-pc" &&
    run_consumer "$work/read_composite-pc"
}

deb_package() {
  local deb f depends
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" || return 1
  deb="$(ls "$work"/deb/*.deb)" && [[ -f "$deb" ]] || { echo "no .deb in $work/deb"; return 1; }
  dpkg-deb -I "$deb"
  dpkg -c "$deb" | tee "$work/deb-files.txt"
  for f in "${installed_files[@]}"; do
    grep -qE " \./usr/$f( |$)" "$work/deb-files.txt" || { echo "dpkg -c lists no ./usr/$f"; return 1; }
  done
  depends="$(dpkg-deb -f "$deb" Depends)"
  for f in libpng16-16 zlib1g liblcms2-2 libstdc++6; do
    [[ "$depends" == *"$f"* ]] || { echo "Depends ($depends) names no $f"; return 1; }
  done
  dpkg-deb -x "$deb" "$work/extracted" && tool_runs "$work/extracted/usr/bin/qfpsd" "$work/deb.psd"
}

echo "package_check: $build, version $version, scratch $work"
step "cmake --install into a scratch prefix" install_tree
if [[ -x "$prefix/bin/qfpsd" && -f "$work/sample.psd" ]]; then
  step "consumer through find_package(Qfpsdu)" consumer_cmake
  step "consumer through pkg-config qfpsdu" consumer_pkg_config
else
  skip "the consumers (nothing installed)"
fi
if [[ -z "$corpus_size" ]]; then
  skip "the consumers on $corpus_doc: ../shared/corpus (or its manifest entry) is absent; they read the sample document only"
fi
step "cpack -G DEB, dpkg -c, dpkg-deb -x and the unpacked qfpsd" deb_package
step "man -l of the installed page" \
  bash packaging/tests/check_man.sh "$prefix/share/man/man1/qfpsd.1.gz" "$prefix/bin/qfpsd"
step "bash completion of the installed script" \
  bash packaging/tests/check_completion.sh "$prefix/share/bash-completion/completions/qfpsd" "$prefix/bin/qfpsd"

echo "package_check: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
