#!/bin/sh
# Builds the URL parser's libFuzzer target with clang (build/fuzz-url) and
# runs it for SECONDS (default 60) from the kept corpus; new inputs collect
# in build/fuzz-url/corpus. Copy a finding into fuzz/ua_url/corpus/parse_url/
# to keep it: the corpus replay test of the ordinary build runs it from then
# on.
#
# Usage: fuzz/ua_url/run_fuzzers.sh [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
build=$root/build/fuzz-url
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j3
mkdir -p "$build/corpus"
(cd "$build" && ./fuzz_parse_url -max_total_time="$seconds" -max_len=512 -timeout=10 -rss_limit_mb=2048 \
   -print_final_stats=1 corpus "$here/corpus/parse_url")
