#!/usr/bin/env bash
# Builds the record codec fuzz target with clang (libFuzzer, ASan, UBSan) through CMake in
# a build directory of its own, and runs it.
#   fuzz/run.sh                      # build, then fuzz for 60 s from the seed corpus
#   fuzz/run.sh --seconds 5          # a short run
#   fuzz/run.sh --build-dir DIR      # the clang build directory; the working corpus goes to DIR/corpus
# Arguments after "--" go to the fuzzer (e.g. -- -jobs=2 -workers=2). MORVANE_FUZZ_JOBS sets
# the build's parallel jobs (ninja's default otherwise).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DMORVANE_BUILD_FUZZ=ON -DMORVANE_BUILD_TESTS=OFF -DMORVANE_SANITIZE=OFF >/dev/null
cmake --build "$build" --target record_codec_fuzz ${MORVANE_FUZZ_JOBS:+-j "$MORVANE_FUZZ_JOBS"}
mkdir -p "$build/corpus"
# New inputs go to the working corpus; the seeds in the tree are only read.
"$build/fuzz/record_codec_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$@" "$build/corpus" "$root/fuzz/corpus"
