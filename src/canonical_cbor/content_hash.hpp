#pragma once
// Content hashes of stored records: the BLAKE3 digest of the record's canonical CBOR
// bytes. Field order, absent optional fields and the writer's choices leave no trace;
// only the content and the profile do.

#include "canonical_cbor/canonical.hpp"
#include "canonical_cbor/from_bytes.hpp"
#include "native_common/blake3.hpp"
#include "schema_base/base/crypto.hpp"
#include "schema_base/record.hpp"

namespace morvane::canonical_cbor {

// The record's canonical bytes under `profile`: its value tree (one text key per field,
// absent optionals as null), canonicalised, encoded. Nothing is added around them. The
// record's own CBOR bytes are transcoded directly; only what that route declines goes
// through the value tree.
template <class T>
CanonicalResult<Bytes> to_canonical_cbor_content_versioned(const T& record, CanonicalProfile profile) {
    auto bytes = schema_base::to_cbor(record);
    if (!bytes) return std::unexpected(Error::cbor(bytes.error().display()));
    return canonical_bytes(*bytes, profile);
}

template <class T>
CanonicalResult<native_common::Blake3Digest> hash_content_versioned(const T& record, CanonicalProfile profile) {
    auto bytes = to_canonical_cbor_content_versioned(record, profile);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return native_common::blake3(*bytes);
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
