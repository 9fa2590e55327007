#!/usr/bin/env bash
# Builds the record codec fuzz target with clang (libFuzzer, ASan, UBSan) and runs it.
#   fuzz/run.sh                      # build, then fuzz for 60 s with the seed corpus
#   fuzz/run.sh --seconds 5          # a short run (CI)
#   fuzz/run.sh --build-dir DIR      # where the binary and the working corpus go
# The main build uses g++; only this target is built with clang.
set -euo pipefail
shopt -s globstar
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
cxx=${MORVANE_FUZZ_CXX:-clang++-16}
mkdir -p "$build/corpus"
exe=$build/record_codec_fuzz
sources=("$root"/fuzz/record_codec_fuzz.cpp "$root"/src/schema_base/**/*.cpp "$root"/src/text/text.cpp
         "$root"/src/schema_error/error_info.cpp "$root"/tests/schema_base/support/test_records.cpp
         "$root"/src/schema_data_pipeline/**/*.cpp "$root"/src/primary_key/primary_key_id.cpp
         "$root"/src/primary_key/dataset_reference.cpp "$root"/src/address/address.cpp
         "$root"/src/native_common/base26.cpp)
newest=$(ls -t "${sources[@]}" "$root"/src/schema_base/**/*.hpp "$root"/src/schema_data_pipeline/**/*.hpp \
         "$root"/tests/schema_base/support/*.hpp | head -1)
if [ ! -x "$exe" ] || [ "$newest" -nt "$exe" ]; then
  # clang 16 with libstdc++ 12 needs the C++20 concepts level announced for <expected>.
  "$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
    -I"$root/src" -I"$root/tests" "${sources[@]}" -lfmt -ldl -o "$exe"
fi
# New inputs go to the working corpus; the seeds in the tree are only read.
"$exe" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$build/corpus" "$root/fuzz/corpus"
