#!/usr/bin/env bash
# The test command: installs what is missing, builds the ThreadSanitizer
# targets and runs the threaded tests under it, then builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer (warnings as errors) and
# runs the whole suite. The last summary printed is the whole suite's.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

jobs=$(nproc)

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" --no-tests=ignore

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"
