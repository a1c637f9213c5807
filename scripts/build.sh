#!/usr/bin/env bash
# Configures and builds one or all of the project's builds, warnings as
# errors:
#
#   scripts/build.sh [native|m32|asan|all]   (default: native)
#
#   native  build/       the host tool ends up at build/bin/qfpsd
#   m32     build-m32/   32-bit x86 (cmake/i686-linux-gnu.cmake)
#   asan    build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#
# QF_JOBS sets the parallel jobs (default: nproc).  Extra CMake options can be
# passed in QF_CMAKE_ARGS (split on spaces).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${QF_JOBS:-$(nproc)}"
read -r -a extra_args <<<"${QF_CMAKE_ARGS:-}"

# Ninja if present, else CMake's default (make).  An existing build directory
# keeps the generator it was configured with.
generator_args() {
  local dir="$1"
  if [[ -f "$dir/CMakeCache.txt" ]]; then
    return
  fi
  if command -v ninja >/dev/null 2>&1; then
    printf '%s\n' -G Ninja
  fi
}

build_one() {
  local kind="$1" dir
  local -a args=(-DQF_WERROR=ON)
  case "$kind" in
    native) dir="$root/build" ;;
    m32)
      dir="$root/build-m32"
      args+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/i686-linux-gnu.cmake")
      ;;
    asan)
      dir="$root/build-asan"
      args+=(-DQF_SANITIZE=ON)
      ;;
    *) echo "build.sh: unknown build: $kind (native, m32, asan or all)" >&2; return 2 ;;
  esac
  local -a gen
  mapfile -t gen < <(generator_args "$dir")
  echo "build.sh: [$kind] configuring $dir"
  cmake -S "$root" -B "$dir" "${gen[@]}" "${args[@]}" "${extra_args[@]}"
  echo "build.sh: [$kind] building with $jobs jobs"
  cmake --build "$dir" --parallel "$jobs"
}

target="${1:-native}"
case "$target" in
  all)
    for kind in native m32 asan; do build_one "$kind"; done
    ;;
  *) build_one "$target" ;;
esac
