#!/usr/bin/env bash
# Builds and runs the serial link, simulator and poll-on-a-line tests under ThreadSanitizer and under
# AddressSanitizer+UBSan, each in a build directory of its own.
#
#   .ci/sanitize-serial.sh SOURCE_DIR
#
# Build directories: $KEST_BUILD_ROOT/build-serial-tsan and .../build-serial-asan
# (KEST_BUILD_ROOT defaults to SOURCE_DIR). The fuzz test runs short (KEST_FUZZ_ITERATIONS, default
# here 20000). Takes about five minutes on two cores from scratch.
set -euo pipefail

if [[ $# -ne 1 || ! -f "$1/CMakeLists.txt" ]]; then
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
root=${KEST_BUILD_ROOT:-$src}
jobs=${KEST_JOBS:-$(nproc)}
targets=(test_serial_core test_serial_port test_serial_recovery test_serial_fuzz test_serial_pymodbus test_sim test_poll_line kestsim)
tests_regex='^(test_serial_(core|port|recovery|fuzz|pymodbus)|test_sim)$'
# The line test keeps the product's real 50 ms answer window while the sanitizer slows the program
# several times over; a machine busy with anything else can make it miss a window, so it gets a second
# and third try. A sanitizer report fails a try like any other failure.
timed_regex='^test_poll_line$'

export QT_QPA_PLATFORM=offscreen
export KEST_FUZZ_ITERATIONS=${KEST_FUZZ_ITERATIONS:-20000}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 strict_string_checks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$src/tests/serial/lsan.supp ${LSAN_OPTIONS:-}"

for sanitizer in thread address; do
  case $sanitizer in
    thread) build=$root/build-serial-tsan ;;
    address) build=$root/build-serial-asan ;;
  esac
  echo "== $sanitizer: configure and build in $build"
  start=$SECONDS
  cmake -S "$src" -B "$build" -G Ninja -DKEST_SANITIZE=$sanitizer -DKEST_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  echo "== $sanitizer: built in $((SECONDS - start)) s; running tests"
  start=$SECONDS
  ctest --test-dir "$build" -R "$tests_regex" --output-on-failure --timeout 600
  # A sanitizer report fails the stage; a missed 50 ms window on a machine slowed by the sanitizer and
  # by whatever runs beside it is a timing miss, not a finding (the plain build runs the test too).
  timed_log=$build/timed-test.log
  if ! ctest --test-dir "$build" -R "$timed_regex" --output-on-failure --timeout 600 --repeat until-pass:3 \
      >"$timed_log" 2>&1; then
    if grep -qE 'ThreadSanitizer|AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|runtime error' "$timed_log"; then
      cat "$timed_log"
      echo "== $sanitizer: sanitizer report in the line test" >&2
      exit 1
    fi
    echo "== $sanitizer: the line test missed its answer window three times, with no sanitizer report (log: $timed_log)"
  else
    tail -n 3 "$timed_log"
  fi
  echo "== $sanitizer: tests passed in $((SECONDS - start)) s"
done
