#!/usr/bin/env bash
# The one test command: installs what is missing, builds every build
# (native, 32-bit x86, sanitizers, 32-bit Windows under Wine) with warnings
# as errors and runs all of each build's tests (the ThreadSanitizer build
# only its threaded ones, label "threads"), then checks what the native
# build installs and packages (scripts/package_check.sh).  Exits non-zero if
# anything failed.
#
#   scripts/test.sh
#
# QF_JOBS        parallel build jobs and tests (default: nproc)
# QF_TEST_BUILDS builds to run (default: "native m32 asan tsan win32")
# QF_TEST_TIMEOUT seconds a single test may take before it fails (default 1500)
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${QF_JOBS:-$(nproc)}"
export QF_JOBS="$jobs"
read -r -a builds <<<"${QF_TEST_BUILDS:-native m32 asan tsan win32}"

# Sanitizer runs stop at the first error, report leaks, and let the
# out-of-memory tests see a null from an impossible allocation.
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

if ! scripts/setup.sh --with-peers; then
  echo "test.sh: setup failed"
  exit 1
fi

summary=()
total_passed=0
total_failed=0
total_skipped=0
status=0
native_built=0

# Wine for the win32 tests: one persistent server, with the services every
# program needs started before the tests, detached from their output.  A
# service that a test's own start brought up would hold ctest's output pipe
# until the server gave up (seconds per test).
start_wine() {
  export WINEPREFIX="$root/$1/wine-prefix" WINEDEBUG=-all
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
stop_wine() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  unset WINEPREFIX WINEDEBUG
}

# One step's summary line and its counts in the totals: NAME RC PASSED
# FAILED SKIPPED.  A step that failed without counting a failure (it
# stopped early) counts one.
add_step() {
  local name=$1 rc=$2 passed=$3 failed=$4 skipped=$5
  if (( rc != 0 )) && (( failed == 0 )); then
    failed=1
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  if (( rc == 0 )); then
    summary+=("$name: PASS ($passed passed, $failed failed, $skipped skipped)")
  else
    summary+=("$name: FAIL ($passed passed, $failed failed, $skipped skipped)")
    status=1
  fi
}

build_dir() {
  case "$1" in
    native) echo build ;;
    m32) echo build-m32 ;;
    asan) echo build-asan ;;
    tsan) echo build-tsan ;;
    *) echo "build-$1" ;;
  esac
}

for kind in "${builds[@]}"; do
  dir="$(build_dir "$kind")"
  echo
  echo "===== test.sh: $kind ($dir) ====="
  if ! scripts/build.sh "$kind"; then
    summary+=("$kind: BUILD FAILED")
    total_failed=$((total_failed + 1))
    status=1
    continue
  fi
  [[ "$kind" == native ]] && native_built=1

  log="$dir/test-sh-ctest.log"
  [[ "$kind" == win32 ]] && start_wine "$dir"
  # The ThreadSanitizer build registers its threaded tests alone.
  label=()
  [[ "$kind" == tsan ]] && label=(-L threads)
  ctest --test-dir "$dir" "${label[@]}" --output-on-failure --no-tests=error \
    --timeout "${QF_TEST_TIMEOUT:-1500}" -j "$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [[ "$kind" == win32 ]] && stop_wine

  # ctest's closing line: "NN% tests passed, F tests failed out of T"; it
  # counts skipped tests among the passed and lists them as "(Skipped)".
  passed=0 failed=0 skipped=0
  line="$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"
  if [[ -n "$line" ]]; then
    failed="$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")"
    all="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
    skipped="$(grep -cE '\(Skipped\)$' "$log" || true)"
    passed=$((all - failed - skipped))
  fi
  # ctest failed without a test failing: no tests, or an error.
  add_step "$kind" "$rc" "$passed" "$failed" "$skipped"
done

# ----- package check ----------------------------------------------------------
# What the native build gives others: cmake --install into a scratch prefix,
# a host built against it through find_package and pkg-config, the Debian
# package, the man page and the bash completion.  One line per step, then
# "N passed, N failed, N skipped".
if (( native_built )); then
  echo
  echo "===== test.sh: package (build) ====="
  log="build/test-sh-package.log"
  bash scripts/package_check.sh build 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  passed=0 failed=0 skipped=0
  line="$(grep -E '^package_check: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$log" | tail -n 1)"
  if [[ -n "$line" ]]; then
    read -r passed failed skipped < <(sed -E 's/.* ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped/\1 \2 \3/' <<<"$line")
  fi
  add_step package "$rc" "$passed" "$failed" "$skipped"
fi
# ------------------------------------------------------------------------------

# ----- fuzz hook --------------------------------------------------------------
# When scripts/fuzz.sh exists it builds build-fuzz/ (-DQF_FUZZ=ON, clang) and
# runs each fuzz target for a bounded time; it must exit non-zero on a crash.
# QF_FUZZ_SECONDS bounds each target; the whole step is cut off after
# QF_FUZZ_TOTAL_SECONDS.
if [[ -f scripts/fuzz.sh ]]; then
  echo
  echo "===== test.sh: fuzz (build-fuzz) ====="
  export QF_FUZZ_SECONDS="${QF_FUZZ_SECONDS:-180}"
  if timeout --kill-after=30 "${QF_FUZZ_TOTAL_SECONDS:-1500}" bash scripts/fuzz.sh; then
    summary+=("fuzz: PASS")
  else
    summary+=("fuzz: FAIL")
    total_failed=$((total_failed + 1))
    status=1
  fi
fi
# ------------------------------------------------------------------------------

echo
echo "===== test.sh: summary ====="
for s in "${summary[@]}"; do echo "test.sh: $s"; done
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit "$status"
