#pragma once
// The record codec fuzz entry: the first byte of an input picks one entry (modulo their
// number), the rest is that entry's input. The entries are every root of every record
// library's codec-root table, in library and table order, then the codec's test records,
// then the generic value and the stage reader's sorted form. The libFuzzer target and
// the corpus replay both feed inputs through `run_input`.

#include <cstddef>
#include <string_view>

#include "fuzz/roots.hpp"

namespace morvane::fuzz {

struct Entry {
    std::string_view name;
    RootType root;       // with the reader of the library's table
    bool (*raw)(Input);  // in place of `root`, for the entries that take any CBOR
};

// Every entry. The first call checks that each table entry has its root type and each
// root type its table entry, and stops the process if one is missing.
std::span<const Entry> entries();

// The entry an input goes to; null for the empty input.
const Entry* entry_of(Input input);

// Runs one input through its entry; a broken invariant stops the process. Returns
// whether the entry read the input (a record, or any CBOR item for the generic entries).
bool run_input(Input input);

}  // namespace morvane::fuzz
