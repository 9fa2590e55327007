#pragma once
// The canonical form of a record by its two routes: written straight from the record,
// and through the record's own CBOR bytes (the reference, itself checked against the
// value tree). Both must give the same bytes and digest, or both refuse the record.

#include <gtest/gtest.h>

#include "canonical_cbor/content_hash.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::schema_base::testing {

template <class T>
void check_canonical_routes(const T& value) {
    using canonical_cbor::CanonicalProfile;
    const auto reference = canonical_cbor::to_canonical_cbor_by_record_bytes(value, CanonicalProfile::Content);
    const auto direct = canonical_cbor::canonical_content_direct(value);
    const auto digest = canonical_cbor::content_digest_direct(value);
    if (reference) {
        ASSERT_TRUE(direct.has_value()) << "the direct route declined " << to_hex(*reference);
        EXPECT_EQ(to_hex(*direct), to_hex(*reference));
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, native_common::blake3(*reference));
        const auto tree = canonical_cbor::canonical_bytes_by_tree(*to_cbor(value), CanonicalProfile::Content);
        ASSERT_TRUE(tree.has_value()) << tree.error().display();
        EXPECT_EQ(to_hex(*tree), to_hex(*reference)) << "the reference route left the value tree's result";
    } else {
        EXPECT_FALSE(direct.has_value()) << "the direct route wrote what the reference refuses: "
                                         << reference.error().diagnostic();
        EXPECT_FALSE(digest.has_value());
    }
    // The public entries give the reference's bytes, digest or error.
    EXPECT_EQ(canonical_cbor::to_canonical_cbor_content_versioned(value, CanonicalProfile::Content), reference);
    EXPECT_EQ(canonical_cbor::hash_content_versioned(value, CanonicalProfile::Content),
              canonical_cbor::hash_content_by_record_bytes(value, CanonicalProfile::Content));
}

}  // namespace morvane::schema_base::testing
