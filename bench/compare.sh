#!/bin/sh
# Builds the two codec benchmarks and the content-hash benchmark (Release) and runs them
# pinned to two cores, each with its peers (nlohmann-json, and cbor2 through Debian's
# Python) side by side in one run: 5 interleaved repetitions, then a table of medians
# with the load average at the start and the end.
#
# With BASE set to another source tree (a work tree of main, say), it builds the same
# benchmarks there as well and runs the engine's own figures of both trees in turns
# (5 rounds, each tree first in every other round), then prints their medians side by side.
#
#   bench/compare.sh                  # build in build-release, pin to CPUs 2,3
#   BUILD=/tmp/b CPUS=0,1 bench/compare.sh --benchmark_repetitions=9
#   BASE=../main-tree ROUNDS=7 bench/compare.sh
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src/build-release}
cpus=${CPUS:-2,3}
jobs=${JOBS:-3}
targets="record_codec_bench dataflow_codec_bench canonical_hash_bench"

build_tree() {
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_SANITIZE=OFF -DMORVANE_BUILD_BENCH=ON >/dev/null
    # shellcheck disable=SC2086
    cmake --build "$2" -j"$jobs" --target $targets
}
build_tree "$src" "$build"

if [ -z "${BASE:-}" ]; then
    echo "== $(uptime)"
    taskset -c "$cpus" "$build/bench/record_codec_bench" "$@"
    taskset -c "$cpus" "$build/bench/dataflow_codec_bench" --benchmark_filter='BM_(Engine|Nlohmann|Cbor2)' "$@"
    taskset -c "$cpus" "$build/bench/canonical_hash_bench" --benchmark_filter='BM_(ContentHash|ToCbor)/' "$@"
    echo "== $(uptime)"
    exit 0
fi

base_build=${BASE_BUILD:-$(cd "$BASE" && pwd)/build-release}
build_tree "$BASE" "$base_build"
rounds=${ROUNDS:-5}
out=$(mktemp -d /tmp/morvane-compare-XXXXXX)
# One repetition of each tree's figures: the row batch and the dataflow (engine only),
# and to_cbor and the content hash of one table and of its rows.
run_tree() {  # tree-name build-dir round
    taskset -c "$cpus" "$2/bench/record_codec_bench" --benchmark_filter='BM_Engine' --benchmark_repetitions=1 \
        --benchmark_out="$out/$1.record.$3.json" --benchmark_out_format=json >>"$out/$1.log" 2>&1
    taskset -c "$cpus" "$2/bench/dataflow_codec_bench" --benchmark_filter='BM_Engine' --benchmark_repetitions=1 \
        --benchmark_out="$out/$1.dataflow.$3.json" --benchmark_out_format=json >>"$out/$1.log" 2>&1
    taskset -c "$cpus" "$2/bench/canonical_hash_bench" --benchmark_filter='BM_(ContentHash|ContentHashByRecordBytes|ToCbor)/' \
        --benchmark_repetitions=1 --benchmark_out="$out/$1.canonical.$3.json" --benchmark_out_format=json \
        >>"$out/$1.log" 2>&1
}
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== $(uptime)"
round=1
while [ "$round" -le "$rounds" ]; do
    if [ $((round % 2)) -eq 1 ]; then
        run_tree base "$base_build" "$round"
        run_tree this "$build" "$round"
    else
        run_tree this "$build" "$round"
        run_tree base "$base_build" "$round"
    fi
    round=$((round + 1))
done
echo "== $(uptime)"
python3 "$src/bench/compare_medians.py" "$out" "$BASE" "$src" "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "(runs kept in $out)"
