#!/bin/sh
# Builds the certificate fuzz targets with clang 14 (build/fuzz_crypto) and
# runs each for SECONDS (default 60) over the seeds in corpus/<target>; new
# inputs collect in build/fuzz_crypto/corpus/<target>. Copy a finding into
# fuzz/ua_crypto/corpus/<target>/ to keep it: the corpus replay test of the
# ordinary build runs it from then on.
#
# Usage: fuzz/ua_crypto/run_fuzzers.sh [SECONDS] [TARGET...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=$root/build/fuzz_crypto
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j4
targets=${*:-"split_chain certificate validate"}
for t in $targets; do
  mkdir -p "$build/corpus/$t"
  echo "== $t ($seconds s)"
  (cd "$build" && "./fuzz_$t" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "corpus/$t" "$here/corpus/$t")
done
