# shellcheck shell=bash
# Sourced by scripts/test.sh and scripts/main_job.sh: sets JOBS, the number of
# build (and test) jobs run at once. JOBS when set; else
# CMAKE_BUILD_PARALLEL_LEVEL; else the number of -j/--jobs in MAKEFLAGS; else
# the number of processors.
jobs_from_makeflags() {
  local flags=" ${MAKEFLAGS:-} "
  # make's own form puts single-letter flags first without a dash ("kj4").
  if [[ ${MAKEFLAGS:-} =~ ^[[:alpha:]]*j([0-9]+)([[:space:]]|$) ]]; then echo "${BASH_REMATCH[1]}"; return; fi
  if [[ $flags =~ [[:space:]](-[[:alpha:]]*j[[:space:]]*|--jobs[=[:space:]])([0-9]+)[[:space:]] ]]; then
    echo "${BASH_REMATCH[2]}"
  fi
}
if [ -z "${JOBS:-}" ]; then
  if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    JOBS=$CMAKE_BUILD_PARALLEL_LEVEL
    jobs_source=CMAKE_BUILD_PARALLEL_LEVEL
  else
    JOBS=$(jobs_from_makeflags)
    jobs_source=MAKEFLAGS
    [ -n "$JOBS" ] || JOBS=$(nproc)
  fi
else
  jobs_source=JOBS
fi
if ! [[ $JOBS =~ ^[1-9][0-9]*$ ]]; then
  echo "$(basename "$0"): $jobs_source must give a number of jobs above 0, got '$JOBS'" >&2
  exit 2
fi
export JOBS
unset -f jobs_from_makeflags
