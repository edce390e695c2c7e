#!/usr/bin/env bash
# setup.sh - install what building and running need, build (without the
# benchmarks), lay out a sample installation directory and start the
# appliance's daemons on it.  The test tool chain is scripts/deps.sh's.
#   TARVENS   installation directory (default: ./tarvens in the checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --run
scripts/build.sh build -DTARVENS_BENCH=OFF
export TARVENS=${TARVENS:-$PWD/tarvens}
scripts/layout.sh "$TARVENS"
scripts/start.sh "$TARVENS"
