#!/bin/sh
# Builds the two codec benchmarks and the content-hash benchmark (Release) and runs them
# pinned to two cores, each with its peers (nlohmann-json, and cbor2 through Debian's
# Python) side by side in one run: 5 interleaved repetitions, then a table of medians
# with the load average at the start and the end.
#
#   bench/compare.sh                  # build in build-release, pin to CPUs 2,3
#   BUILD=/tmp/b CPUS=0,1 bench/compare.sh --benchmark_repetitions=9
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src/build-release}
cpus=${CPUS:-2,3}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_SANITIZE=OFF -DMORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target record_codec_bench dataflow_codec_bench canonical_hash_bench
echo "== $(uptime)"
taskset -c "$cpus" "$build/bench/record_codec_bench" "$@"
taskset -c "$cpus" "$build/bench/dataflow_codec_bench" --benchmark_filter='BM_(Engine|Nlohmann|Cbor2)' "$@"
taskset -c "$cpus" "$build/bench/canonical_hash_bench" --benchmark_filter='BM_(ContentHash|ToCbor)/' "$@"
echo "== $(uptime)"
