#pragma once
// Codec-root tables: each record library lists its root message types (records written
// and read on their own) by their `to_cbor` and `from_cbor` entry points, type-erased,
// so one table per library reaches every root type. The library's table is its
// `CBOR_CODEC_ROOTS`; nothing in the daemon reads them.

#include <cstdint>
#include <span>

#include "schema_base/record.hpp"

namespace morvane::schema_base {

struct CodecRoot {
    // `record` points at a value of the entry's root type.
    CodecResult<Bytes> (*to_cbor)(const void* record);
    // Reads the whole input into `*record`, which must point at a value of the root type.
    CodecResult<void> (*from_cbor)(std::span<const std::uint8_t> input, void* record);
};

namespace detail {
template <class T>
CodecResult<Bytes> erased_to_cbor(const void* record) {
    return to_cbor(*static_cast<const T*>(record));
}
template <class T>
CodecResult<void> erased_from_cbor(std::span<const std::uint8_t> input, void* record) {
    auto value = from_cbor<T>(input);
    if (!value) return std::unexpected(std::move(value.error()));
    *static_cast<T*>(record) = std::move(*value);
    return {};
}
}  // namespace detail

template <class T>
constexpr CodecRoot codec_root() {
    return {&detail::erased_to_cbor<T>, &detail::erased_from_cbor<T>};
}

// This library's roots: PublicKey.
extern const std::span<const CodecRoot> CBOR_CODEC_ROOTS;

}  // namespace morvane::schema_base
