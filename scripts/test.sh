#!/usr/bin/env bash
# Sets up, builds and runs every test in parallel; JOBS sets the number of
# build and test jobs (scripts/jobs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
# A warning fails the build here.
export TRELMARK_WERROR=${TRELMARK_WERROR:-ON}
scripts/setup.sh
cmake --build "$BUILD_DIR" -j"$JOBS"
ctest --test-dir "$BUILD_DIR" -j"$JOBS" --output-on-failure --timeout 600 "$@"
