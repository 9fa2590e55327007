#include "canonical_cbor/content_hash.hpp"

#include <memory>
#include <new>
#include <type_traits>

namespace morvane::canonical_cbor::detail {

std::optional<Bytes> direct_bytes(CanonicalRecordWriter write, const void* record) noexcept {
    try {
        // The writer's own buffer holds a small record whole; a larger one goes on in the
        // thread's kept buffer, which is borrowed only then.
        std::optional<schema_base::KeptBuffer> out;
        schema_base::CanonicalWriter writer(
            [](void* sink, std::span<const std::uint8_t> bytes) {
                auto& kept = *static_cast<std::optional<schema_base::KeptBuffer>*>(sink);
                if (!kept) kept.emplace();
                kept->bytes.insert(kept->bytes.end(), bytes.begin(), bytes.end());
            },
            &out);
        write(writer, record);
        if (writer.declined()) return std::nullopt;
        if (!out) {
            schema_base::note_own_write();
            return Bytes(writer.pending().begin(), writer.pending().end());
        }
        writer.flush();
        return schema_base::hand_out(out->bytes, out->bytes.size());
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // the reference reports it
    }
}

namespace {

// The hasher, started only when the bytes outgrow the writer's buffer. Its state (near 2
// KiB) is left untouched until then: a record that fits is hashed whole in one call,
// which for small records is the cheaper way.
struct LateHasher {
    LateHasher() {}
    ~LateHasher() {}
    bool started = false;
    union {
        native_common::Blake3Hasher hasher;
    };
};
static_assert(std::is_trivially_destructible_v<native_common::Blake3Hasher>);

}  // namespace

std::optional<native_common::Blake3Digest> direct_digest(CanonicalRecordWriter write, const void* record) noexcept {
    try {
        LateHasher late;
        schema_base::CanonicalWriter writer(
            [](void* sink, std::span<const std::uint8_t> bytes) {
                auto& l = *static_cast<LateHasher*>(sink);
                if (!l.started) {
                    std::construct_at(&l.hasher);
                    l.started = true;
                }
                l.hasher.update(bytes);
            },
            &late);
        write(writer, record);
        if (writer.declined()) return std::nullopt;
        if (!late.started) return native_common::blake3(writer.pending());
        writer.flush();
        return late.hasher.finalize();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace morvane::canonical_cbor::detail
