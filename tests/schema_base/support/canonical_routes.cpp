/*
 * Lets the reference result pick the checks: if it holds bytes, the direct bytes, the digest and
 * the value tree must all match them; if it holds an error, the direct route and the digest must
 * both be empty.
 */
#include "schema_base/support/canonical_routes.hpp"

namespace morvane::schema_base::testing {

void check_canonical_routes(const CanonicalRoutes& routes, bool& completed) {
    using canonical_cbor::CanonicalProfile;
    const auto& [reference, direct, digest, record_bytes] = routes;
    if (reference) {
        ASSERT_TRUE(direct.has_value()) << "the direct route declined " << to_hex(*reference);
        EXPECT_EQ(to_hex(*direct), to_hex(*reference));
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, native_common::blake3(*reference));
        const auto tree = canonical_cbor::canonical_bytes_by_tree(*record_bytes, CanonicalProfile::Content);
        ASSERT_TRUE(tree.has_value()) << tree.error().display();
        EXPECT_EQ(to_hex(*tree), to_hex(*reference)) << "the reference route left the value tree's result";
    } else {
        EXPECT_FALSE(direct.has_value()) << "the direct route wrote what the reference refuses: "
                                         << reference.error().diagnostic();
        EXPECT_FALSE(digest.has_value());
    }
    // A failed ASSERT returns before this line, so the caller sees false and skips its own later
    // comparisons.
    completed = true;
}

}  // namespace morvane::schema_base::testing
