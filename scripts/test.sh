#!/usr/bin/env bash
# The test command: installs what is missing, builds the ThreadSanitizer
# targets and runs the threaded tests under it, then builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer (warnings as errors) and
# runs the whole suite. The last summary printed is the whole suite's; a
# failed threaded run or ci build ends the script before it, with a line
# that says which.
#
# The threaded tests spend most of their time waiting (on peers, threads and
# time-outs), so the second build runs beside them, at a lower priority so
# that the tests keep the processor time they ask for, and at the normal one
# once they are done; their output is printed once both are done. The test
# runs take more jobs than there are cores for the same reason.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

jobs=$(nproc)
test_jobs=$((jobs < 4 ? 4 : jobs))

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"

tsan_log=build/tsan/threaded-tests.log
# The threaded tests run in a session (and process group) of their own, so
# that an early end of this script (a failed step, Ctrl-C) ends ctest and
# every test it started, not ctest alone.
setsid ctest --preset tsan -j "$test_jobs" --no-tests=ignore </dev/null >"$tsan_log" 2>&1 &
tsan_pid=$!
build_pid=
stop_group() { kill -TERM -- "-$1" 2>/dev/null || kill -TERM "$1" 2>/dev/null || true; }
stop_both() { stop_group "$tsan_pid"; [ -z "$build_pid" ] || stop_group "$build_pid"; }
trap stop_both EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A failed configure or build still lets the threaded tests finish and be
# reported. The build runs in a process group of its own too, so that once
# the threaded tests are done it can be given back the normal priority
# (renice needs root, as CI has: elsewhere it keeps the lower one). Left at
# the lower priority, on cores that something else keeps busy it would get
# about a tenth of their time until it ends.
build_status=0
cmake --preset ci >/dev/null || build_status=$?
if ((build_status == 0)); then
  setsid nice -n 10 cmake --build --preset ci -j "$jobs" </dev/null &
  build_pid=$!
fi

tsan_status=0
wait "$tsan_pid" || tsan_status=$?
if [ -n "$build_pid" ]; then
  renice -n 0 -g "$build_pid" >/dev/null 2>&1 || true
  wait "$build_pid" || build_status=$?
fi
trap - EXIT INT TERM
cat "$tsan_log"
status=0
if ((tsan_status != 0)); then
  echo "threaded tests under ThreadSanitizer failed (exit status $tsan_status)" >&2
  status=$tsan_status
fi
if ((build_status != 0)); then
  echo "configuring or building the ci preset failed (exit status $build_status)" >&2
  ((status != 0)) || status=$build_status
fi
if ((status != 0)); then
  exit "$status"
fi

ctest --preset ci -j "$test_jobs"
