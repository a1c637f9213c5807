#!/usr/bin/env bash
# Configures and builds one or all of the project's builds, warnings as
# errors:
#
#   scripts/build.sh [native|m32|asan|tsan|win32|all]   (default: native)
#
#   native  build/       the host tool ends up at build/bin/qfpsd
#   m32     build-m32/   32-bit x86 (cmake/i686-linux-gnu.cmake)
#   asan    build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    build-tsan/  ThreadSanitizer (-DQF_TSAN=ON): the threaded test
#                        programs only (ctest label "threads")
#   win32   build-win32/ 32-bit Windows DLLs and programs (mingw-w64,
#                        cmake/i686-w64-mingw32.cmake); tests run under Wine
#                        in build-win32/wine-prefix
#
# "all" is native, m32 and asan.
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
    tsan)
      dir="$root/build-tsan"
      args+=(-DQF_TSAN=ON)
      ;;
    win32)
      dir="$root/build-win32"
      args+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/i686-w64-mingw32.cmake")
      ;;
    *) echo "build.sh: unknown build: $kind (native, m32, asan, tsan, win32 or all)" >&2; return 2 ;;
  esac
  local -a gen
  mapfile -t gen < <(generator_args "$dir")
  echo "build.sh: [$kind] configuring $dir"
  cmake -S "$root" -B "$dir" "${gen[@]}" "${args[@]}" "${extra_args[@]}"
  echo "build.sh: [$kind] building with $jobs jobs"
  cmake --build "$dir" --parallel "$jobs"
  if [[ "$kind" == win32 ]]; then
    make_wine_prefix "$dir/wine-prefix"
  fi
}

# The first start of Wine in a prefix creates it (some seconds); done here
# once, so that tests started in parallel find it complete.
make_wine_prefix() {
  local prefix="$1"
  if [[ -f "$prefix/system.reg" ]]; then
    return
  fi
  echo "build.sh: [win32] creating the Wine prefix $prefix"
  WINEPREFIX="$prefix" WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -w || true
  if [[ ! -f "$prefix/system.reg" ]]; then
    echo "build.sh: [win32] could not create the Wine prefix $prefix" >&2
    return 1
  fi
}

target="${1:-native}"
case "$target" in
  all)
    for kind in native m32 asan; do build_one "$kind"; done
    ;;
  *) build_one "$target" ;;
esac
