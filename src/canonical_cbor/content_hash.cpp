#include "canonical_cbor/content_hash.hpp"

#include <new>

namespace morvane::canonical_cbor::detail {

std::optional<Bytes> direct_bytes(CanonicalRecordWriter write, const void* record) noexcept {
    try {
        Bytes out;
        schema_base::CanonicalWriter writer(
            [](void* sink, std::span<const std::uint8_t> bytes) {
                auto& v = *static_cast<Bytes*>(sink);
                v.insert(v.end(), bytes.begin(), bytes.end());
            },
            &out);
        write(writer, record);
        if (writer.declined()) return std::nullopt;
        writer.flush();
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // the reference reports it
    }
}

std::optional<native_common::Blake3Digest> direct_digest(CanonicalRecordWriter write, const void* record) noexcept {
    try {
        native_common::Blake3Hasher hasher;
        schema_base::CanonicalWriter writer(
            [](void* sink, std::span<const std::uint8_t> bytes) { static_cast<native_common::Blake3Hasher*>(sink)->update(bytes); },
            &hasher);
        write(writer, record);
        if (writer.declined()) return std::nullopt;
        writer.flush();
        return hasher.finalize();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace morvane::canonical_cbor::detail
