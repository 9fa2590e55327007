/*
 * Runs one check for each fuzz input: the first byte selects an entry and the remaining bytes are
 * what that entry's check reads. The list of entries is laid out once, on first use, from the
 * libraries' codec-root tables, the test records and two raw checks. A mismatch between a table
 * and its root types aborts there, before any selected check runs.
 */
#include "fuzz/entries.hpp"

#include <string>
#include <vector>

#include "primary_key/codec_roots.hpp"
#include "schema_agent/codec_roots.hpp"
#include "schema_base/cbor_value.hpp"
#include "schema_data_pipeline/codec_roots.hpp"
#include "schema_tx/codec_roots.hpp"

namespace morvane::fuzz {
namespace {

struct Library {
    std::string_view name;
    std::span<const schema_base::CodecRoot> table;
    std::span<const RootType> types;
};

// Any CBOR item: the generic value tree reads and writes it, and the transcoder agrees
// with the tree under every profile.
bool check_value(Input input) {
    // Runs first so that input the tree refuses goes through the transcoder too.
    check_canonical_transcoder(input);
    const auto v = schema_base::decode_value(input, true);
    if (v && !schema_base::encode_value(*v)) broken("value", "a generic value that was read cannot be written");
    return v.has_value();
}

std::vector<Entry> lay_out() {
    const Library libraries[] = {
        {"schema_base", schema_base::CBOR_CODEC_ROOTS, base_root_types()},
        {"primary_key", primary_key::CBOR_CODEC_ROOTS, primary_key_root_types()},
        {"schema_tx", schema_tx::CBOR_CODEC_ROOTS, tx_root_types()},
        {"schema_data_pipeline", schema_data_pipeline::CBOR_CODEC_ROOTS, data_pipeline_root_types()},
        {"schema_agent", schema_agent::CBOR_CODEC_ROOTS, agent_root_types()},
    };
    std::vector<Entry> out;
    for (const Library& library : libraries) {
        std::size_t matched = 0;
        for (std::size_t i = 0; i < library.table.size(); ++i) {
            const RootType* found = nullptr;
            for (const RootType& type : library.types) {
                if (type.codec.to_cbor == library.table[i].to_cbor) found = &type;
            }
            if (found == nullptr) {
                broken(library.name, "codec-root table entry " + std::to_string(i) + " has no root type in fuzz/");
            }
            RootType root = *found;
            // Only to_cbor was compared, so the copy takes its reader from the table: the pair
            // under test is then the one the library's table holds.
            root.codec.from_cbor = library.table[i].from_cbor;
            out.push_back({found->name, root, nullptr});
            ++matched;
        }
        if (matched != library.types.size()) broken(library.name, "a root type in fuzz/ is not in the table");
    }
    for (const RootType& type : test_record_types()) out.push_back({type.name, type, nullptr});
    out.push_back({"value", {}, &check_value});
    out.push_back({"sorted-item", {}, &check_sorted_item});
    return out;
}

}  // namespace

std::span<const Entry> entries() {
    static const std::vector<Entry> all = lay_out();
    return all;
}

const Entry* entry_of(Input input) {
    if (input.empty()) return nullptr;
    const auto all = entries();
    // With 100 entries, byte 205 picks entry 5. One byte reaches at most the first 256 entries,
    // and adding or moving entries changes what a given input selects.
    return &all[input[0] % all.size()];
}

bool run_input(Input input) {
    const Entry* entry = entry_of(input);
    if (entry == nullptr) return false;
    // Raw entries carry an empty root, so raw must be tested before check_root() is reached.
    if (entry->raw != nullptr) return entry->raw(input.subspan(1));
    return check_root(entry->root, input.subspan(1));
}

}  // namespace morvane::fuzz
