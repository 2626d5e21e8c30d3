#!/usr/bin/env bash
# Sets up, builds and runs every test in parallel; JOBS sets the number of
# build and test jobs (scripts/jobs.sh). Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
# A warning fails the build here.
export TRELMARK_WERROR=${TRELMARK_WERROR:-ON}
# No debug information: a third less build time (TRELMARK_DEBUG_INFO=ON keeps it).
export TRELMARK_DEBUG_INFO=${TRELMARK_DEBUG_INFO:-OFF}
start=$SECONDS
scripts/setup.sh
setup_end=$SECONDS
cmake --build "$BUILD_DIR" -j"$JOBS"
build_end=$SECONDS
echo "test.sh: set-up $((setup_end - start)) s, build $((build_end - setup_end)) s; testing with $JOBS jobs"
ctest --test-dir "$BUILD_DIR" -j"$JOBS" --output-on-failure --timeout 600 "$@"
