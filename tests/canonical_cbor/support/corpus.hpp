#pragma once
// The record codec's fuzz seed corpus and random small edits of its inputs, for tests
// that compare two routes on inputs shaped like real records.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "schema_base/cbor_writer.hpp"

namespace morvane::canonical_cbor::testing {

// The seeds' CBOR items: each seed file starts with the byte that picks its fuzz entry,
// which is dropped here.
inline std::vector<schema_base::Bytes> codec_corpus() {
    std::vector<schema_base::Bytes> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(MORVANE_SOURCE_DIR "/fuzz/corpus")) {
        std::ifstream in(entry.path(), std::ios::binary);
        schema_base::Bytes seed(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        if (seed.size() > 1) seeds.emplace_back(seed.begin() + 1, seed.end());
    }
    return seeds;
}

// One of `seeds` with one to three bytes changed, dropped or added.
inline schema_base::Bytes mutated(const std::vector<schema_base::Bytes>& seeds, std::mt19937& rng) {
    schema_base::Bytes input = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !input.empty(); --edits) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 3) {
            case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
            case 1: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
            default: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        }
    }
    return input;
}

}  // namespace morvane::canonical_cbor::testing
