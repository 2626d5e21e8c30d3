#!/usr/bin/env bash
# Runs scripts/test.sh (arguments go to ctest) with its timings recorded,
# then reports: the set-up, build and ctest wall times, the sum of the
# tests' own times, the slowest tests (TOP=N, 20 by default), and the time
# the tests spend on their peers: moto peer start-ups (a fresh start, or a
# fork from the fork server) and the waits they set the peer (NAT gateway
# linger, held replies) and the phases of the interruption harness's trials
# (harness-seed, -interrupted, -rerun, ...), from recordTiming()
# (tests/support/test_support.h).
# REPORT_ONLY=1 reports on the last run without running anything.
# Everything lands in $BUILD_DIR/Testing/ (ctest's own folder, ignored by git).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
TOP=${TOP:-20}
out="$BUILD_DIR/Testing/timings"
if [ -z "${REPORT_ONLY:-}" ]; then
  mkdir -p "$out"
  rm -f "$out/peers.txt" "$out/run.log"
  export TRELMARK_TEST_TIMINGS="$PWD/$out/peers.txt"
  start=$SECONDS
  status=0
  scripts/test.sh "$@" 2>&1 | tee "$out/run.log" || status=$?
  echo "total $((SECONDS - start))" >"$out/wall.txt"
else
  status=0
fi

log="$BUILD_DIR/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "test_timings: no $log" >&2; exit 1; }
# name seconds, one line per test of the last ctest run
awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^Test time = / { print name, $4 }' "$log" | sort -k2,2 -rn >"$out/tests.txt"

echo
echo "== Timings ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
grep -h '^test.sh: set-up' "$out/run.log" 2>/dev/null || true
grep -h '^Total Test time' "$out/run.log" 2>/dev/null | sed 's/^/ctest: /' || true
[ -f "$out/wall.txt" ] && echo "scripts/test.sh: $(cut -d' ' -f2 "$out/wall.txt") s in all"
awk '{ n++; s += $2 } END { printf "%d tests, their own times add up to %.0f s\n", n, s }' "$out/tests.txt"
echo
echo "== The $TOP slowest tests (s)"
head -n "$TOP" "$out/tests.txt" | awk '{ printf "%8.1f  %s\n", $2, $1 }'
echo
echo "== CPU (s)"
if grep -q ' cpu-test ' "$out/peers.txt" 2>/dev/null; then
  # name wall cpu-test peer-cpu, one line per test with a CPU record
  awk '$2 == "cpu-test" || $2 == "peer-cpu" { c[$1 " " $2] += $3; seen[$1] = 1 }
       END { for (k in seen) print k, c[k " cpu-test"] + 0, c[k " peer-cpu"] + 0 }' "$out/peers.txt" | sort -k1,1 >"$out/cpu.txt"
  sort -k1,1 "$out/tests.txt" | join - "$out/cpu.txt" >"$out/wall_cpu.txt"
  awk '{ n++; w += $2; t += $3; p += $4 }
       END { printf "%d tests: wall %.0f, CPU %.0f (test processes with their children %.0f, their moto peers %.0f)\n", n, w, t + p, t, p }' \
    "$out/wall_cpu.txt"
  echo
  echo "== The $TOP tests that wait the most (s): wall, CPU (test + moto peer), wall - CPU"
  awk '{ printf "%8.1f %6.1f (%5.1f + %5.1f) %8.1f  %s\n", $2, $3 + $4, $3, $4, $2 - $3 - $4, $1 }' "$out/wall_cpu.txt" |
    sort -k5,5 -rn | head -n "$TOP"
else
  echo "(none recorded)"
fi
echo
echo "== Time on peers (s), by kind: count, sum"
if grep -qv -e ' cpu-test ' -e ' peer-cpu ' "$out/peers.txt" 2>/dev/null; then
  awk '$2 != "cpu-test" && $2 != "peer-cpu" { n[$2]++; s[$2] += $3 } END { for (k in n) printf "%-20s %6d %10.1f\n", k, n[k], s[k] }' "$out/peers.txt" | sort
  grep -h '^fork server: forked' "$log" | sed 's/^/moto /' || true
  echo
  echo "== The $TOP tests that set their peers the longest waits (s; at most: a client may stop waiting sooner)"
  awk '$2 ~ /-set$/ { s[$1] += $3 } END { for (k in s) printf "%8.1f  %s\n", s[k], k }' \
    "$out/peers.txt" | sort -rn | head -n "$TOP"
else
  echo "(none recorded)"
fi
echo
echo "== The $TOP test binaries with the most time in all (s)"
# A discovered test is "Suite.Case" (or "Prefix/Suite.Case/Param"); ctest's
# command line in the log names the binary.
awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^Command: / { gsub(/"/, "", $2); n = split($2, p, "/"); bin[name] = p[n] }
     END { for (k in bin) print k, bin[k] }' "$log" | sort >"$out/binaries.txt"
sort "$out/tests.txt" | join - "$out/binaries.txt" |
  awk '{ s[$3] += $2; n[$3]++ } END { for (k in s) printf "%8.1f  %4d tests  %s\n", s[k], n[k], k }' | sort -rn | head -n "$TOP"
exit "$status"
