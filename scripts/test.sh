#!/usr/bin/env bash
# Sets up, builds and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
# A warning fails the build here.
export TRELMARK_WERROR=${TRELMARK_WERROR:-ON}
scripts/setup.sh
jobs=${JOBS:-$(nproc)}
cmake --build "$BUILD_DIR" -j"$jobs"
ctest --test-dir "$BUILD_DIR" -j"$jobs" --output-on-failure --timeout 600 "$@"
