#!/bin/sh
# Builds the data-log reader's libFuzzer target with clang (build/fuzz-log)
# and runs it for SECONDS (default 60) from the kept corpus; new inputs
# collect in build/fuzz-log/corpus. Copy a finding into
# fuzz/velmora_log/corpus/log_file/ to keep it: the corpus replay test of
# the ordinary build runs it from then on.
#
# Usage: fuzz/velmora_log/run_fuzzers.sh [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
build=$root/build/fuzz-log
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ_LOG=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j4 --target fuzz_log_file
mkdir -p "$build/corpus"
(cd "$build" && ./bin/fuzz_log_file -max_total_time="$seconds" -max_len=8192 -timeout=10 \
   -rss_limit_mb=2048 -print_final_stats=1 corpus "$here/corpus/log_file")
