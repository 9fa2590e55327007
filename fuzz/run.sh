#!/usr/bin/env bash
# Builds the record codec fuzz target with clang (libFuzzer, ASan, UBSan) and runs it.
#   fuzz/run.sh                      # build, then fuzz for 60 s with the seed corpus
#   fuzz/run.sh --seconds 5          # a short run (CI)
#   fuzz/run.sh --build-dir DIR      # where the objects, the binary and the working corpus go
# MORVANE_FUZZ_JOBS sets how many sources compile at once (3).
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
         "$root"/src/schema_tx/**/*.cpp "$root"/src/schema_transaction/**/*.cpp "$root"/src/schema_observation/**/*.cpp
         "$root"/src/schema_rating/**/*.cpp "$root"/src/schema_currency/**/*.cpp "$root"/src/schema_data_pipeline/**/*.cpp
         "$root"/src/primary_key/primary_key_id.cpp "$root"/src/primary_key/dataset_reference.cpp
         "$root"/src/address/address.cpp "$root"/src/native_common/base26.cpp)
# Objects are compiled apart, a few at a time, and kept: a source is compiled again when
# it or any header is newer than its object.
jobs=${MORVANE_FUZZ_JOBS:-3}
newest_header=$(find "$root/src" "$root/tests/schema_base/support" -name '*.hpp' -printf '%T@ %p\n' | sort -n | tail -n 1)
newest_header=${newest_header#* }
compile_one() {
  local obj=$build/obj/${1#"$root"/}.o
  mkdir -p "$(dirname "$obj")"
  # clang 16 with libstdc++ 12 needs the C++20 concepts level announced for <expected>.
  "$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
    -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
    -I"$root/src" -I"$root/tests" -c "$1" -o "$obj"
}
objects=()
stale=()
for src in "${sources[@]}"; do
  obj=$build/obj/${src#"$root"/}.o
  objects+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ]; then stale+=("$src"); fi
done
if [ ${#stale[@]} -gt 0 ]; then
  export -f compile_one
  export cxx root build
  printf '%s\0' "${stale[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'compile_one "$1"' compile_one
fi
if [ ! -x "$exe" ] || [ ${#stale[@]} -gt 0 ]; then
  "$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -lfmt -ldl -o "$exe"
fi
# New inputs go to the working corpus; the seeds in the tree are only read. The longest
# seed (a transaction through every payload variant) sets the length limit.
"$exe" -max_total_time="$seconds" -max_len=32768 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$build/corpus" "$root/fuzz/corpus"
