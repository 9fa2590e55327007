#!/bin/sh
# Builds the two codec benchmarks and the content-hash benchmark (Release) and runs them
# pinned to two cores, each with its peers (nlohmann-json, and cbor2 through Debian's
# Python) side by side in one run: 5 interleaved repetitions, then a table of medians
# with the load average at the start and the end.
#
# With BASE set to another source tree (a work tree of main, say), it builds the same
# benchmarks there as well and runs the engine's own figures of both trees, each program
# as usual (5 interleaved repetitions) and the two trees in turns (the base first in odd
# rounds; ROUNDS rounds, 1 unless set), then prints their medians side by side.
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
rounds=${ROUNDS:-1}
bench_args="$*"  # passed to every program, e.g. --benchmark_repetitions=9
out=$(mktemp -d /tmp/morvane-compare-XXXXXX)
# One program of one tree, its JSON kept for the table under a label: the row batch and
# the dataflow (engine only), to_cbor and the content hash of one table and of its rows,
# and to_cbor of both alone in its process (the state its memory is left in differs).
run_program() {  # tree-name build-dir round label program filter
    taskset -c "$cpus" "$2/bench/$5" --benchmark_filter="$6" --benchmark_out="$out/$1.$4.$3.json" \
        --benchmark_out_format=json $bench_args >>"$out/$1.log" 2>&1
}
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== $(uptime)"
round=1
while [ "$round" -le "$rounds" ]; do
    for run in record:record_codec_bench:BM_Engine dataflow:dataflow_codec_bench:BM_Engine \
        'content_hash:canonical_hash_bench:BM_(ContentHash|ContentHashByRecordBytes|ToCbor)/' \
        'to_cbor_alone:canonical_hash_bench:BM_ToCbor/'; do
        label=${run%%:*}
        program=${run#*:}
        filter=${program#*:}
        program=${program%%:*}
        if [ $((round % 2)) -eq 1 ]; then
            run_program base "$base_build" "$round" "$label" "$program" "$filter"
            run_program this "$build" "$round" "$label" "$program" "$filter"
        else
            run_program this "$build" "$round" "$label" "$program" "$filter"
            run_program base "$base_build" "$round" "$label" "$program" "$filter"
        fi
    done
    round=$((round + 1))
done
echo "== $(uptime)"
python3 "$src/bench/compare_medians.py" "$out" "$BASE" "$src" "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "(runs kept in $out)"
