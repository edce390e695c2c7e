#!/usr/bin/env bash
# test.sh - build the system and run every test: once on the plain build,
# once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

scripts/build.sh build -DTARVENS_BENCH=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1

if [ "${TARVENS_SKIP_SANITIZE:-0}" != 1 ]; then
  scripts/build.sh build-asan -DTARVENS_SANITIZE=ON -DTARVENS_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_odr_violation=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # libclamav keeps its engine in pools of its own that it never frees.
  export LSAN_OPTIONS=suppressions=$PWD/platform/quenda/lsan.supp
  (cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
fi
exit $status
