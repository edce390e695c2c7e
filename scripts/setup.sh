#!/usr/bin/env bash
# setup.sh - install what is needed, build, lay out a sample installation
# directory and start the appliance's programs on it.
#   TARVENS   installation directory (default: ./tarvens in the checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
export TARVENS=${TARVENS:-$PWD/tarvens}
scripts/layout.sh "$TARVENS"
scripts/start.sh "$TARVENS"
