#!/usr/bin/env bash
# Sets up, builds and runs every test in parallel; JOBS sets the number of
# build jobs (scripts/jobs.sh), and half as many again tests run at once:
# a test waits on its peers part of its time. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
# A warning fails the build here.
export TRELMARK_WERROR=${TRELMARK_WERROR:-ON}
# No debug information: a third less build time (TRELMARK_DEBUG_INFO=ON keeps it).
export TRELMARK_DEBUG_INFO=${TRELMARK_DEBUG_INFO:-OFF}
# The libraries in batches (unity build): a fresh build takes less CPU
# (TRELMARK_UNITY_BUILD=OFF compiles each file on its own).
export TRELMARK_UNITY_BUILD=${TRELMARK_UNITY_BUILD:-ON}
start=$SECONDS
scripts/setup.sh
setup_end=$SECONDS
cmake --build "$BUILD_DIR" -j"$JOBS"
build_end=$SECONDS
test_jobs=$((JOBS + JOBS / 2))
# The tests write and sync many small files (records, backups, logs); on a
# disk each sync waits for its journal. Unless TMPDIR is set, they write to a
# folder of their own in memory, when the machine has one, gone at the end.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=$(mktemp -d /dev/shm/trelmark-tests.XXXXXX)
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi
echo "test.sh: set-up $((setup_end - start)) s, build $((build_end - setup_end)) s; testing with $test_jobs jobs, temporary files in ${TMPDIR:-/tmp}"
ctest --test-dir "$BUILD_DIR" -j"$test_jobs" --output-on-failure --timeout 600 "$@"
