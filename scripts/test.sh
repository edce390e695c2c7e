#!/usr/bin/env bash
# test.sh - build the system and run every test: once on the plain build,
# once under AddressSanitizer and UndefinedBehaviorSanitizer; then build the
# fuzz harnesses alone with clang (build-fuzz) and run each for
# TARVENS_FUZZ_SECONDS (30) from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

scripts/build.sh build -DTARVENS_BENCH=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1

if [ "${TARVENS_SKIP_SANITIZE:-0}" != 1 ]; then
  scripts/build.sh build-asan -DTARVENS_SANITIZE=ON -DTARVENS_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # libclamav keeps its engine in pools of its own that it never frees.
  export LSAN_OPTIONS=suppressions=$PWD/platform/quenda/lsan.supp
  (cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
fi

if [ "${TARVENS_SKIP_FUZZ:-0}" != 1 ]; then
  # libFuzzer with ASan and UBSan; only the harnesses and what they link.
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARVENS_SANITIZE=ON -DTARVENS_BENCH=OFF \
    -DTARVENS_FUZZ_SECONDS="${TARVENS_FUZZ_SECONDS:-30}" >/dev/null
  cmake --build build-fuzz --target fuzz_harnesses --parallel "$jobs"
  (cd build-fuzz && ctest --output-on-failure -L fuzz -j "$jobs") || status=1
fi
exit $status
