#!/bin/sh
# Builds the codec's libFuzzer targets with clang 14 (build/fuzz) and runs
# each for SECONDS (default 60) over a seed corpus made from the codec
# fixtures; new inputs collect in build/fuzz/corpus/<target>. Copy a finding
# into fuzz/ua_codec/corpus/<target>/ to keep it: the corpus replay test of
# the ordinary build runs it from then on.
#
# Usage: fuzz/ua_codec/run_fuzzers.sh [SECONDS] [TARGET...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=$root/build/fuzz
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j4
/usr/bin/python3 "$here/make_seed_corpus.py" "$build/corpus"
targets=${*:-"read_message read_variant read_extension_object read_data_value read_diagnostic_info read_node_id stream_readers roundtrip encodeable_object"}
for t in $targets; do
  echo "== $t ($seconds s)"
  (cd "$build" && "./fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "corpus/$t")
done
