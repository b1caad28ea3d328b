#!/usr/bin/env bash
# Builds a sanitizer preset (asan: AddressSanitizer + UndefinedBehaviorSanitizer,
# tsan: ThreadSanitizer) and runs the whole test suite in it.
# Every process writes its sanitizer reports to files, so the reports of the
# servers that the end-to-end tests start and kill (whose standard error no
# test reads) count too: any report fails the run.
#
# The asan preset leaves out UBSan's vptr check (QUORIX_NO_SANITIZE=vptr): before
# reading a vtable the check probes the memory by writing it into a pipe, and
# under the descriptor exhaustion that two tests cause on purpose pipe() fails,
# so live Asio objects (timer queue, executor) are reported as "invalid vptr"
# whenever a type is first checked in that window; AddressSanitizer, checking
# the same accesses, finds them valid.
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:?usage: scripts/sanitizer-test.sh asan|tsan}"
cmake --preset "$preset"
cmake --build --preset "$preset" -j 2

reports="$PWD/build/$preset/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

status=0
ctest --preset "$preset" || status=$?
if compgen -G "$reports/*" > /dev/null; then
  echo "sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
exit "$status"
