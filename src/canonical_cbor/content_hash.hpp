#pragma once
// Content hashes of stored records: the BLAKE3 digest of the record's canonical CBOR
// bytes. Field order, absent optional fields and the writer's choices leave no trace;
// only the content and the profile do.
//
// Under the Content profile the canonical bytes are written straight from the record,
// in one pass, into the hasher (the record's canonical writer, derived with its CBOR
// writer). The route through the record's own CBOR bytes stays as the reference: it
// serves the other profiles, and every record the direct writer declines, so that a
// failure always carries the reference's error.

#include <optional>

#include "canonical_cbor/canonical.hpp"
#include "canonical_cbor/from_bytes.hpp"
#include "native_common/blake3.hpp"
#include "schema_base/base/crypto.hpp"
#include "schema_base/canonical_writer.hpp"
#include "schema_base/record.hpp"

namespace morvane::canonical_cbor {

namespace detail {
using CanonicalRecordWriter = void (*)(schema_base::CanonicalWriter&, const void*);

template <class T>
void write_canonical_record(schema_base::CanonicalWriter& writer, const void* record) {
    cbor_write_canonical(writer, *static_cast<const T*>(record));
}

std::optional<Bytes> direct_bytes(CanonicalRecordWriter write, const void* record) noexcept;
std::optional<native_common::Blake3Digest> direct_digest(CanonicalRecordWriter write, const void* record) noexcept;
}  // namespace detail

// The reference: the record's CBOR bytes, put in canonical form under `profile`. Its
// value tree has one text key per field and absent optionals as null.
template <class T>
CanonicalResult<Bytes> to_canonical_cbor_by_record_bytes(const T& record, CanonicalProfile profile) {
    auto bytes = schema_base::to_cbor(record);
    if (!bytes) return std::unexpected(Error::cbor(bytes.error().display()));
    return canonical_bytes(*bytes, profile);
}

template <class T>
CanonicalResult<native_common::Blake3Digest> hash_content_by_record_bytes(const T& record, CanonicalProfile profile) {
    auto bytes = to_canonical_cbor_by_record_bytes(record, profile);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return native_common::blake3(*bytes);
}

// The canonical bytes under the Content profile written straight from the record, or
// nothing where its writer declines (the reference then names the failure).
template <class T>
std::optional<Bytes> canonical_content_direct(const T& record) {
    return detail::direct_bytes(&detail::write_canonical_record<T>, &record);
}

// Their digest, the bytes streamed into the hasher as they are written.
template <class T>
std::optional<native_common::Blake3Digest> content_digest_direct(const T& record) {
    return detail::direct_digest(&detail::write_canonical_record<T>, &record);
}

// The record's canonical bytes under `profile`. Nothing is added around them.
template <class T>
CanonicalResult<Bytes> to_canonical_cbor_content_versioned(const T& record, CanonicalProfile profile) {
    if (profile == CanonicalProfile::Content) {
        if (auto bytes = canonical_content_direct(record)) return std::move(*bytes);
    }
    return to_canonical_cbor_by_record_bytes(record, profile);
}

template <class T>
CanonicalResult<native_common::Blake3Digest> hash_content_versioned(const T& record, CanonicalProfile profile) {
    if (profile == CanonicalProfile::Content) {
        if (auto digest = content_digest_direct(record)) return *digest;
    }
    return hash_content_by_record_bytes(record, profile);
}

// The content hash under the Content profile as a `Hash` of type 1. A record the writer
// cannot encode (a text that is not UTF-8: a std::string may hold any bytes) gives the
// writer's failure as the error rather than a hash.
template <class T>
CanonicalResult<schema_base::Hash> canonical_content_hash(const T& record) {
    auto digest = hash_content_versioned(record, CanonicalProfile::Content);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return schema_base::Hash{{digest->begin(), digest->end()}, 1};
}

}  // namespace morvane::canonical_cbor
