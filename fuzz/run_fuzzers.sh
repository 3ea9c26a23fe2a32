#!/bin/sh
# Builds the libFuzzer binaries of one folder of fuzz/ with Debian's clang 14
# (the project configured in build/fuzzers with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer instrumentation) and runs each of the
# folder's targets, or the ones named, for SECONDS (default 60). A target
# starts from the kept seeds and findings in fuzz/<folder>/corpus/<target>/
# and, where the folder has a make_seed_corpus.py, from the seeds it writes;
# new inputs collect in build/fuzzers/corpus/<target>. Copy a finding into
# fuzz/<folder>/corpus/<target>/ to keep it: the folder's corpus replay test
# in the ordinary build runs it from then on.
#
# Usage: fuzz/run_fuzzers.sh FOLDER [SECONDS] [TARGET...]
#   e.g. fuzz/run_fuzzers.sh ua_codec 60 read_message
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: fuzz/run_fuzzers.sh FOLDER [SECONDS] [TARGET...]" >&2
  exit 2
fi
folder=$(basename "$1")
here=$root/fuzz/$folder
if [ ! -f "$here/CMakeLists.txt" ]; then
  echo "no fuzz folder $here" >&2
  exit 2
fi
seconds=${2:-60}
shift
[ $# -gt 0 ] && shift
build=$root/build/fuzzers
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j4 --target "fuzz_$folder"
list=$build/fuzz/$folder.targets
targets=${*:-$(sed -n 1p "$list")}
max_len=$(sed -n 2p "$list")
if [ -f "$here/make_seed_corpus.py" ]; then
  /usr/bin/python3 "$here/make_seed_corpus.py" "$build/corpus"
fi
for t in $targets; do
  mkdir -p "$build/corpus/$t"
  kept=""
  [ -d "$here/corpus/$t" ] && kept=$here/corpus/$t
  echo "== $t ($seconds s)"
  (cd "$build" && "./bin/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 "corpus/$t" $kept)
done
