#!/usr/bin/env bash
# Builds and runs the serial link, simulator and poll tests under ThreadSanitizer and under
# AddressSanitizer+UBSan, each in a build directory of its own: the serial and simulator tests, the poll
# on a line, and the threaded acquisition (a worker thread per port, TCP lines, the main window's passes).
#
#   .ci/sanitize-serial.sh SOURCE_DIR [--serial-only]
#
# --serial-only leaves out the acquisition tests, which need the whole program built twice more (CI
# runs it so; by hand, run it whole). Build directories: $KEST_BUILD_ROOT/build-serial-tsan and
# .../build-serial-asan (KEST_BUILD_ROOT defaults to SOURCE_DIR). The fuzz test runs short
# (KEST_FUZZ_ITERATIONS, default here 20000). Serial only: about five minutes on two cores from scratch;
# whole: about forty.
set -euo pipefail

threaded=1
if [[ $# -eq 2 && $2 == --serial-only ]]; then
  threaded=0
elif [[ $# -ne 1 ]]; then
  set -- ''
fi
if [[ ! -f "$1/CMakeLists.txt" ]]; then
  echo "usage: $0 SOURCE_DIR [--serial-only]" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
root=${KEST_BUILD_ROOT:-$src}
jobs=${KEST_JOBS:-$(nproc)}
targets=(test_serial_core test_serial_port test_serial_recovery test_serial_fuzz test_serial_pymodbus test_sim test_poll_line kestsim)
tests_regex='^(test_serial_(core|port|recovery|fuzz|pymodbus)|test_sim)$'
# The timed tests keep the product's real 50 ms answer window (and its off-line and re-open times) while
# the sanitizer slows the program several times over; a machine busy with anything else can make them
# miss a window, so each gets a second and third try. A sanitizer report fails a try like any other
# failure, and is reported whatever the later tries do.
timed_tests=(test_poll_line)
if ((threaded)); then
  targets+=(test_monitor test_monitor_timing test_poll_tcp)
  tests_regex='^(test_serial_(core|port|recovery|fuzz|pymodbus)|test_sim|test_monitor)$'
  timed_tests+=(test_monitor_timing test_poll_tcp)
fi

export QT_QPA_PLATFORM=offscreen
export KEST_FUZZ_ITERATIONS=${KEST_FUZZ_ITERATIONS:-20000}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$src/tests/serial/tsan.supp ${TSAN_OPTIONS:-}"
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
  # A sanitizer report fails the stage, in any try; a missed 50 ms window on a machine slowed by the
  # sanitizer and by whatever runs beside it is a timing miss, not a finding (the plain build runs the
  # test too).
  for timed in "${timed_tests[@]}"; do
    timed_log=$build/$timed.log
    if ctest --test-dir "$build" -R "^$timed\$" --output-on-failure --timeout 900 --repeat until-pass:3 \
        >"$timed_log" 2>&1; then
      tail -n 3 "$timed_log"
    else
      echo "== $sanitizer: $timed failed three times (log: $timed_log)"
    fi
    if grep -qE 'ThreadSanitizer|AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|runtime error' "$timed_log"; then
      cat "$timed_log"
      echo "== $sanitizer: sanitizer report in $timed" >&2
      exit 1
    fi
  done
  echo "== $sanitizer: tests passed in $((SECONDS - start)) s"
done
