#!/usr/bin/env bash
# test-tsan.sh - build under ThreadSanitizer and run the tests of the
# threaded parts: the framework's unit tests (threads, locks, the log, the
# worker pool, asynchronous I/O, the scan agents), the event library's, and
# the HTTP proxy's unit and end-to-end tests.  Apart from test.sh, so that
# the full run stays within CI's time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-tsan -DTARVENS_TSAN=ON -DTARVENS_BENCH=OFF
# A race ends the test that shows it; reports name both threads' stacks.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
cd build-tsan
ctest --output-on-failure -j "${TARVENS_JOBS:-$(nproc)}" --timeout 900 \
  -R '^(zod_|scanagents_|cvp_agent_test|evrep_|logclient_unit|http_|e2e_test_http_)'
