#!/usr/bin/env bash
# The test command: installs what is missing, builds the ThreadSanitizer
# targets and runs the threaded tests under it, then builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer (warnings as errors) and
# runs the whole suite. The last summary printed is the whole suite's.
#
# The threaded tests spend most of their time waiting (on peers, threads and
# time-outs), so the second build runs beside them, at a lower priority so
# that the tests keep the processor time they ask for; their output is
# printed once both are done. The test runs take more jobs than there are
# cores for the same reason.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

jobs=$(nproc)
test_jobs=$((jobs < 4 ? 4 : jobs))

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"

tsan_log=build/tsan/threaded-tests.log
ctest --preset tsan -j "$test_jobs" --no-tests=ignore >"$tsan_log" 2>&1 &
tsan_pid=$!
trap 'kill "$tsan_pid" 2>/dev/null || true' EXIT

cmake --preset ci >/dev/null
build_status=0
nice -n 10 cmake --build --preset ci -j "$jobs" || build_status=$?

tsan_status=0
wait "$tsan_pid" || tsan_status=$?
trap - EXIT
cat "$tsan_log"
if ((tsan_status != 0)); then
  echo "threaded tests under ThreadSanitizer failed (exit status $tsan_status)" >&2
  exit "$tsan_status"
fi
if ((build_status != 0)); then
  exit "$build_status"
fi

ctest --preset ci -j "$test_jobs"
