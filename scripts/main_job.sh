#!/usr/bin/env bash
# Trelmark's main job on this machine, with no AWS account: starts the AWS
# test peer (moto with the project's additions) and the test controller on
# 127.0.0.1, builds a sample VPC with three NAT gateways, private route
# tables and a year of traffic, releases the NAT gateways but one with
# examples/delete_exitgates_release_eips.yaml, shows the state before and
# after and where the backups and logs are, reverts, shows the original
# state back, and stops everything it started. KEEP=1 keeps the work folder;
# JOBS sets the number of build jobs (scripts/jobs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
echo "main_job: checking the packages and configuring $BUILD_DIR"
scripts/setup.sh
echo "main_job: building trelmark, rollback and the test peers: about 14 minutes on 2 processors on a first run"
# Progress lines as the build goes, and a line at least every 15 s while one
# large file compiles; its whole output only when it fails.
build_log="$BUILD_DIR/main_job_build.log"
build_start=$SECONDS
# In a process group of its own, so that leaving the job (Ctrl-C) stops the
# whole build.
setsid cmake --build "$BUILD_DIR" -j"$JOBS" --target main_job_programs \
  >"$build_log" 2>&1 &
build_pid=$!
trap 'kill -- -"$build_pid" 2>/dev/null || true' EXIT
shown=0
last_line=$SECONDS
# Prints the progress lines that came since the last call (complete lines
# only: a line still being written is shown once it ends).
show_progress() {
  local progress count
  progress=$(head -n "$(wc -l <"$build_log")" "$build_log" | grep -E '^\[ *[0-9]+(%|/[0-9]+)\]' || true)
  count=$(printf '%s' "$progress" | grep -c '' || true)
  [ "$count" -gt "$shown" ] || return 1
  printf '%s\n' "$progress" | tail -n +"$((shown + 1))" | sed 's/^/  /'
  shown=$count
  last_line=$SECONDS
}
while kill -0 "$build_pid" 2>/dev/null; do
  sleep 1
  if ! show_progress && [ $((SECONDS - last_line)) -ge 15 ]; then
    echo "  still building: $((SECONDS - build_start)) s so far"
    last_line=$SECONDS
  fi
done
build_status=0
wait "$build_pid" || build_status=$?
show_progress || true
if [ "$build_status" -ne 0 ]; then
  echo "main_job: the build failed; its output:" >&2
  cat "$build_log" >&2
  exit 1
fi
bin=$(cd "$BUILD_DIR" && pwd)
echo "main_job: built $bin/trelmark and $bin/rollback (rollback undoes the direct road, trelmark without --yaml_file)"
PYTHON=$(sed -n 's/^TRELMARK_PYTHON:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/trelmark-main-job.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Waits for a line "<prefix> <value>" in a peer's output and prints the value.
wait_for() {
  local file=$1 prefix=$2
  for _ in $(seq 1 300); do
    local line
    line=$(grep -m1 "^$prefix " "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "${line#"$prefix "}"; return 0; fi
    sleep 0.1
  done
  echo "main_job: a test peer did not start; its output:" >&2
  cat "$file" >&2
  return 1
}

echo "main_job: starting the AWS test peer and the test controller on 127.0.0.1"
# --exit-with-parent: a job killed past its clean-up leaves no AWS peer behind.
"$PYTHON" tests/emulators/moto_server.py --host 127.0.0.1 --port 0 --exit-with-parent >"$work/moto.out" 2>&1 &
pids+=($!)
aws_address=$(wait_for "$work/moto.out" "listening on")
mkdir -p "$work/certs"
"$bin/test_controller" --make-certs "$work/certs" >"$work/certs.out"
ca=$(wait_for "$work/certs.out" "ca")
"$bin/test_controller" --cert "$(wait_for "$work/certs.out" "cert")" --key "$(wait_for "$work/certs.out" "key")" --port 0 \
  >"$work/controller.out" 2>&1 &
pids+=($!)
controller_port=$(wait_for "$work/controller.out" "port")

export AWS_ENDPOINT_URL="http://$aws_address" AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing
export AWS_DEFAULT_REGION=us-east-1 AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_CONFIG_FILE=/dev/null
export TRELMARK_AWS_WAITER_DELAY=0 AWS_EC2_METADATA_SERVICE_ENDPOINT="http://$aws_address"
export TRELMARK_CONTROLLER_CA_BUNDLE="$ca"
unset AWS_PROFILE AWS_REGION AWS_SESSION_TOKEN
echo "AWS test peer on $aws_address, test controller on 127.0.0.1:$controller_port"

echo "main_job: building the sample VPC (three NAT gateways, a year of traffic)"
vpc=$("$bin/sample_vpc" build 365)
sed -e "s|@VPC_ID@|$vpc|g" -e "s|@WORK@|$work|g" -e "s|@CONTROLLER@|127.0.0.1:$controller_port|g" \
  examples/delete_exitgates_release_eips.yaml >"$work/mode.yaml"
folder="$work/backups/exitgate-backup/123456789012/$vpc"
mirror="s3://trelmark-backups/exitgate-backup/123456789012/$vpc/"

nat_count() { "$bin/sample_vpc" show "$vpc" | grep -c '^    nat-' || true; }

# What the VPC folder holds now, as "a, b/, c" (folders with a "/"; the
# hidden lock and S3 bookkeeping left out), or "nothing".
folder_entries() {
  local entry names=""
  for entry in "$folder"/*; do
    [ -e "$entry" ] || continue
    names+="${names:+, }${entry##*/}"
    [ -d "$entry" ] && names+=/
  done
  echo "${names:-nothing}"
}

# trelmark --yaml_file mode.yaml with the given options, then one line on
# what changed and where the record is.
run_trelmark() {
  local before after status=0
  before=$(nat_count)
  (cd "$work" && "$bin/trelmark" --yaml_file mode.yaml "$@") || status=$?
  after=$(nat_count)
  echo "main_job: trelmark --yaml_file mode.yaml${*:+ $*} exited with $status; available NAT gateways $before -> $after;" \
    "record: $folder ($(folder_entries)), S3 mirror $mirror; log: $work/out/log/trelmark.log"
  return "$status"
}

show() {
  echo
  echo "== $1 =="
  "$bin/sample_vpc" show "$vpc"
}

show "Sample VPC $vpc before the run"
echo
echo "== trelmark --yaml_file mode.yaml (examples/delete_exitgates_release_eips.yaml) =="
run_trelmark
show "After the run: routes on the NAT gateway that stays, the others deleted"
echo
echo "== Backups and logs =="
echo "  VPC backup folder: $folder"
(cd "$folder" && find . -type f | sort | sed 's|^\./|    |')
echo "  S3 mirror: $mirror"
"$bin/awscall" s3 ListObjectsV2 '{"Bucket": "trelmark-backups"}' |
  sed -n 's/.*"Key": "\(.*\)".*/    \1/p'
echo "  Main log: $work/out/log/trelmark.log"

echo
echo "== trelmark --yaml_file mode.yaml --revert =="
run_trelmark --revert
show "After the revert: every NAT gateway back on its Elastic IP, every route back"
