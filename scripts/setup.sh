#!/usr/bin/env bash
# Installs the Debian packages the project needs, when they are missing.
#
#   scripts/setup.sh              required packages only
#   scripts/setup.sh --with-peers also the optional peers (independent PSD
#                                 decoders and image libraries some tests
#                                 compare against; those tests skip without
#                                 them)
#
# As root it installs what is missing (one apt-get update, then
# apt-get install).  Otherwise it prints what to install and fails only if a
# required package is missing.  When everything is present it only asks dpkg.
set -euo pipefail

with_peers=0
for arg in "$@"; do
  case "$arg" in
    --with-peers) with_peers=1 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

required=(
  cmake
  ninja-build
  make
  g++
  googletest          # sources in /usr/src/googletest, built by each build
  clang               # libFuzzer targets
  libclang-rt-14-dev
  libpng-dev
  zlib1g-dev
  liblcms2-dev
  libgs-common
  libbenchmark-dev
  binutils            # nm, for the export check
  # Installing and packaging (packaging/, scripts/package_check.sh): man -l
  # for the man page, pkg-config for the consumer built against qfpsdu.pc,
  # dpkg-shlibdeps and file for the Debian package's dependencies.
  man-db
  pkgconf
  dpkg-dev
  file
  # The Python package (python/), built for /usr/bin/python3, its tests
  # and its Dask batch.
  python3-dev
  pybind11-dev
  python3-pybind11
  python3-numpy
  python3-pytest
  python3-dask
  python3-distributed
)
# 32-bit x86 builds need the multilib compiler; only an x86-64 host has it.
# The Windows build (build-win32) needs the mingw-w64 cross compiler and
# Wine with its 32-bit part, which comes from the i386 architecture.
win32_required=(mingw-w64 g++-mingw-w64-i686 wine wine32:i386 libz-mingw-w64-dev)
need_i386=0
if command -v dpkg >/dev/null 2>&1 && [[ "$(dpkg --print-architecture)" == amd64 ]]; then
  required+=(g++-multilib "${win32_required[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_i386=1
  fi
  # The 32-bit qfpsd writes PNG only with the i386 libpng, which needs the
  # i386 architecture enabled (dpkg --add-architecture i386); without it
  # that build's `qfpsd load` has --null only.
  if dpkg --print-foreign-architectures | grep -qx i386; then
    required+=(libpng-dev:i386 zlib1g-dev:i386)
  fi
fi

optional_peers=(
  python3-psd-tools
  python3-pil
  python3-numpy
  imagemagick         # reads the 16-bit colour PNG files back for tests/peers
  libstb-dev
  libimagequant-dev
  time                # /usr/bin/time -v for bench/run_load_bench.sh
  chromium            # the layer viewer page, screenshotted headless in qfpsd/viewer/tests
  python3-pip         # pip install --no-build-isolation ./python
  python3-setuptools
  python3-wheel
)

# A name without an architecture means the machine's own (or "all"): with
# a foreign architecture enabled, dpkg-query answers for each one.
is_installed() {
  local name="$1" arch
  arch="$(dpkg --print-architecture)"
  if [[ "$name" == *:* ]]; then
    arch="${name##*:}"
    name="${name%%:*}"
  fi
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^install ok installed ($arch|all)\$"
}

missing_of() {
  local p
  for p in "$@"; do is_installed "$p" || printf '%s\n' "$p"; done
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup.sh: not a Debian system; install the equivalents of:" >&2
  echo "  required: ${required[*]}" >&2
  echo "  optional: ${optional_peers[*]}" >&2
  # Without dpkg the best we can do is look for the tools themselves.
  for tool in cmake g++ nm; do
    command -v "$tool" >/dev/null 2>&1 || { echo "setup.sh: $tool not found" >&2; exit 1; }
  done
  [[ -d /usr/src/googletest ]] || { echo "setup.sh: /usr/src/googletest not found" >&2; exit 1; }
  exit 0
fi

mapfile -t missing_required < <(missing_of "${required[@]}")
missing_optional=()
if (( with_peers )); then
  mapfile -t missing_optional < <(missing_of "${optional_peers[@]}")
fi

if (( ${#missing_required[@]} == 0 && ${#missing_optional[@]} == 0 )); then
  echo "setup.sh: all packages present"
  exit 0
fi

if (( EUID != 0 )); then
  if (( ${#missing_required[@]} )); then
    echo "setup.sh: missing required packages; as root run:" >&2
    if (( need_i386 )); then
      echo "  dpkg --add-architecture i386 && apt-get update" >&2
    fi
    echo "  apt-get install -y --no-install-recommends ${missing_required[*]}" >&2
  fi
  if (( ${#missing_optional[@]} )); then
    echo "setup.sh: optional peers missing (their tests will skip):" >&2
    echo "  apt-get install -y --no-install-recommends ${missing_optional[*]}" >&2
  fi
  (( ${#missing_required[@]} == 0 ))
  exit
fi

export DEBIAN_FRONTEND=noninteractive
if (( need_i386 )); then
  echo "setup.sh: dpkg --add-architecture i386 (for wine32)"
  dpkg --add-architecture i386
fi
echo "setup.sh: apt-get update"
apt-get update -qq

if (( ${#missing_required[@]} )); then
  echo "setup.sh: installing ${missing_required[*]}"
  apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends "${missing_required[@]}"
fi

# Peers are installed one apt call apart from the required packages, so that
# a peer that cannot be had never blocks the build; its tests skip.
if (( ${#missing_optional[@]} )); then
  echo "setup.sh: installing optional peers ${missing_optional[*]}"
  if ! apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends "${missing_optional[@]}"; then
    echo "setup.sh: warning: some optional peers could not be installed; their tests will skip" >&2
  fi
fi

mapfile -t still_missing < <(missing_of "${required[@]}")
if (( ${#still_missing[@]} )); then
  echo "setup.sh: still missing: ${still_missing[*]}" >&2
  exit 1
fi
echo "setup.sh: done"
