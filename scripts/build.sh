#!/usr/bin/env bash
# build.sh [DIR [cmake options...]] - configure and build one tree.
# TARVENS_JOBS limits the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" --parallel "${TARVENS_JOBS:-$(nproc)}"
