#pragma once
// The canonical form of a record by its two routes: written straight from the record,
// and through the record's own CBOR bytes (the reference, itself checked against the
// value tree). Both must give the same bytes and digest, or both refuse the record.

#include <gtest/gtest.h>

#include <optional>

#include "canonical_cbor/content_hash.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::schema_base::testing {

// What the routes gave for one record; the support library compares them.
struct CanonicalRoutes {
    canonical_cbor::CanonicalResult<Bytes> reference;
    std::optional<Bytes> direct;
    std::optional<native_common::Blake3Digest> digest;
    CodecResult<Bytes> record_bytes;
};

// Sets `completed` once every comparison has run (no failed assertion stopped them).
void check_canonical_routes(const CanonicalRoutes& routes, bool& completed);

template <class T>
void check_canonical_routes(const T& value) {
    using canonical_cbor::CanonicalProfile;
    const CanonicalRoutes routes{
        .reference = canonical_cbor::to_canonical_cbor_by_record_bytes(value, CanonicalProfile::Content),
        .direct = canonical_cbor::canonical_content_direct(value),
        .digest = canonical_cbor::content_digest_direct(value),
        .record_bytes = to_cbor(value),
    };
    bool completed = false;
    check_canonical_routes(routes, completed);
    if (!completed) return;
    // The public entries give the reference's bytes, digest or error.
    const auto& reference = routes.reference;
    EXPECT_EQ(canonical_cbor::to_canonical_cbor_content_versioned(value, CanonicalProfile::Content), reference);
    EXPECT_EQ(canonical_cbor::hash_content_versioned(value, CanonicalProfile::Content),
              canonical_cbor::hash_content_by_record_bytes(value, CanonicalProfile::Content));
}

}  // namespace morvane::schema_base::testing
