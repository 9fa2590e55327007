#pragma once
// What the record codec fuzz entry needs of one root type beyond its codec-root table
// entry: a value to read into, and the record's direct canonical writer. Everything here
// calls functions the record libraries have already compiled, so one more root costs a
// few small functions, not another instance of the codec engine.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "canonical_cbor/content_hash.hpp"
#include "schema_base/codec_roots.hpp"

namespace morvane::fuzz {

using Input = std::span<const std::uint8_t>;

struct RootType {
    std::string_view name;
    // The type's writer and reader, as a codec-root table lists them. A library's table
    // entry is matched to its `RootType` by the writer's address, and the reader is then
    // the table's: the reader's instance is the costly one to compile.
    schema_base::CodecRoot codec;
    void* (*make)();  // a default value
    void (*drop)(void*);
    // The canonical bytes under the Content profile and their digest, written straight
    // from the record; nothing where the writer declines.
    std::optional<schema_base::Bytes> (*canonical_direct)(const void*);
    std::optional<native_common::Blake3Digest> (*digest_direct)(const void*);
    // Further checks of the same input for this root, or null.
    bool (*also)(Input) = nullptr;
};

// A root type of a library's table (its reader comes from the table).
template <class T>
RootType root_type(std::string_view name, bool (*also)(Input) = nullptr) {
    return {name,
            {&schema_base::detail::erased_to_cbor<T>, nullptr},
            []() -> void* { return new T{}; },
            [](void* p) { delete static_cast<T*>(p); },
            [](const void* p) { return canonical_cbor::canonical_content_direct(*static_cast<const T*>(p)); },
            [](const void* p) { return canonical_cbor::content_digest_direct(*static_cast<const T*>(p)); },
            also};
}

// A record type outside the tables, with its own reader.
template <class T>
RootType record_type(std::string_view name) {
    RootType type = root_type<T>(name);
    type.codec.from_cbor = schema_base::codec_root<T>().from_cbor;
    return type;
}

// The root types of each library, in any order; `entries.cpp` lays them over the
// library's table.
std::span<const RootType> base_root_types();
std::span<const RootType> primary_key_root_types();
std::span<const RootType> tx_root_types();
std::span<const RootType> data_pipeline_root_types();
std::span<const RootType> agent_root_types();
// Records of the codec's own tests, which reach engine options no library root uses.
std::span<const RootType> test_record_types();

// Reads `input` as the root; when it reads, checks that it writes, that what it writes
// reads back and writes the same bytes, and that both canonical routes agree. Returns
// whether it read.
bool check_root(const RootType& type, Input input);

// The transcoder's one-pass canonical bytes against the value tree's, under every
// profile: the same bytes where the transcoder answers.
void check_canonical_transcoder(Input cbor);

// The stage reader's one-pass sorted form against the value tree written back; whether
// the input read.
bool check_sorted_item(Input input);

// The stage reader's direct reading against its two readings, and the fast reading of a
// dataflow against the reference reading; whether the input read as a dataflow.
bool check_stage_routes(Input input);

// Both of the stage reader's checks above, for the dataflow root.
bool check_dataflow_readings(Input input);

// Reports a broken invariant and stops the process (the fuzzer keeps the input).
[[noreturn]] void broken(std::string_view root, std::string_view what);

}  // namespace morvane::fuzz
