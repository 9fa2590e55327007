// Stored d-pod records: their canonical bytes and content hashes, and the identifiers and
// times their keys take.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_agent/stored_records.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_agent/support/stored.hpp"

namespace morvane::schema_agent {
namespace {

using primary_key::MarketData;
using namespace testing;

// Every field is filled, the two that a default configuration leaves null included, so its
// canonical map has nine entries (a9) where the default has seven (a7). The map is given b before
// a on purpose: the expected bytes hold a first, so the order of insertion must not show. The two
// times differ by 123 ms, which is what lets the tests tell them apart.
UserPodConfig dev_config() {
    return UserPodConfig{"u1", "dev", {RepoCheckout{"r", "/w", "main"}}, "s", {{"b", "2"}, {"a", "1"}},
                         ReaperPolicy{3600000, 600000}, "pvc-1", 1700000000000, 1700000000123};
}

// Each case gives the value, its bytes in hex, their count and the content hash. Keys are sorted
// by their encoded bytes, and since the length comes first, shorter keys lead: pvc_ref (67) stands
// before repo_set (68), and branch before checkout_path. Renaming, adding or reordering a field
// therefore moves bytes and changes the hash, so all three expectations have to be updated
// together.
TEST(DpodProfiles, HashTheirCanonicalBytes) {
    check_canonical({
        canonical_case("default configuration; its two nulls leave no trace", UserPodConfig{},
         "a7 67 757365725f6964 60 68 7265706f5f736574 80 6b 636f6e6669675f6e616d65 60 6c 7365637265745f73636f7065 60"
         " 6d 637265617465645f61745f6d73 00 6d 757064617465645f61745f6d73 00 6e 6d6f64656c5f64656661756c7473 a0",
         93, "d7bfa5e9aad2df2d4c2f4cd73a3cd3a77d97dd7f0233a5825330e18a5c6450f9"),
        canonical_case("default pod", Pod{},
         "a6 66 706f645f6964 60 6a 6f776e65725f75736572 60 6b 636f6e6669675f6e616d65 60 6d 637265617465645f61745f6d73 00"
         " 6f 6c6966656379636c655f7374617465 00 72 6c6173745f7472616e736974696f6e5f6d73 00",
         86, "e187bcc5bfa188ac8bce7b354e860ea06f4f321c1f1446bd03ae9849a25be0c6"),
        canonical_case("configuration u1/dev", dev_config(),
         "a9 67 7076635f726566 65 7076632d31 67 757365725f6964 62 7531 68 7265706f5f736574 81"
         " a3 66 6272616e6368 64 6d61696e 66 72656d6f7465 61 72 6d 636865636b6f75745f70617468 62 2f77"
         " 6b 636f6e6669675f6e616d65 63 646576 6c 7365637265745f73636f7065 61 73"
         " 6d 637265617465645f61745f6d73 1b 00 00 01 8b cf e5 68 00"
         " 6d 7265617065725f706f6c696379 a2 6e 69646c655f77696e646f775f6d73 1a 00 36 ee 80"
         " 6e 6d696e5f706f645f6167655f6d73 1a 00 09 27 c0 6d 757064617465645f61745f6d73 1b 00 00 01 8b cf e5 68 7b"
         " 6e 6d6f64656c5f64656661756c7473 a2 61 61 61 31 61 62 61 32",
         231, "4be0eb768366bd87bda7ea6f18ae8b708a062e4717baacb4c4ad5be5adacd090"),
        canonical_case("pod p1", Pod{"p1", "u1", "dev", 2, 1700000000000, 1700000000123},
         "a6 66 706f645f6964 62 7031 6a 6f776e65725f75736572 62 7531 6b 636f6e6669675f6e616d65 63 646576"
         " 6d 637265617465645f61745f6d73 1b 00 00 01 8b cf e5 68 00 6f 6c6966656379636c655f7374617465 02"
         " 72 6c6173745f7472616e736974696f6e5f6d73 1b 00 00 01 8b cf e5 68 7b",
         109, "e20e1f64ebd17e56b07be903444d6018a4ca5079cb28d8f2b76b467e8068f18c"),
    });
    // The state is signed. -1 is encoded as the single byte 20, whereas the cases above only reach
    // 0 and 2.
    Pod leaving;
    leaving.lifecycle_state = -1;
    EXPECT_NE(canonical(leaving).find(entry("lifecycle_state", "20")), std::string::npos);
}

TEST(DpodProfiles, KeyTheirContentIdentifierAndTime) {
    // The copy is taken before the swap, so both values hold the same two repositories and differ
    // in nothing but their order.
    UserPodConfig swapped = dev_config();
    swapped.repo_set = {RepoCheckout{"a", "", ""}, RepoCheckout{"b", "", ""}};
    UserPodConfig in_order = swapped;
    std::swap(swapped.repo_set[0], swapped.repo_set[1]);
    EXPECT_NE(digest(swapped), digest(in_order)) << "the repositories keep their order";

    // The base for two comparisons, each of which changes one time by a single millisecond. Both
    // times are part of the content, so either change gives a new data_hash, but only
    // updated_at_ms moves the reported time.
    const auto base = key_of(dev_config()).record_element_key_id;
    UserPodConfig created = dev_config();
    created.created_at_ms += 1;
    UserPodConfig updated = dev_config();
    updated.updated_at_ms += 1;
    const auto after_create = key_of(created).record_element_key_id;
    const auto after_update = key_of(updated).record_element_key_id;
    EXPECT_NE(after_create->data_hash, base->data_hash);
    EXPECT_EQ(after_create->reported_key_id->reported_time, base->reported_key_id->reported_time);
    EXPECT_NE(after_update->data_hash, base->data_hash);
    EXPECT_NE(after_update->reported_key_id->reported_time, base->reported_key_id->reported_time);

    // The reported side is a std::string, so EXPECT_EQ compares characters and not two pointers.
    struct Case {
        std::string reported;
        const char* expected;
    };
    // A configuration is identified by its user and its name joined with "::", a pod by its pod id
    // alone. The separator is written even between empty parts, and a part that contains it is not
    // escaped: "a::b" with "c" and "a" with "b::c" both give "a::b::c", so the text cannot be
    // split back into its parts. An absent identifier would show as "(none)", which differs from
    // the empty text that a default pod reports.
    const Case ids[] = {
        {MarketData<UserPodConfig>::reported_id(UserPodConfig{}), "::"},
        {base->reported_key_id->reported_identifier.value_or("(none)"), "u1::dev"},
        {MarketData<UserPodConfig>::reported_id(UserPodConfig{"a::b", "c", {}, "", {}, {}, {}, 0, 0}), "a::b::c"},
        {MarketData<UserPodConfig>::reported_id(UserPodConfig{"a", "b::c", {}, "", {}, {}, {}, 0, 0}), "a::b::c"},
        {key_of(Pod{"p1", "", "", 0, 0, 0}).record_element_key_id->reported_key_id->reported_identifier.value_or("(none)"), "p1"},
        {MarketData<Pod>::reported_id(Pod{}), ""},
    };
    for (const auto& c : ids) EXPECT_EQ(c.reported, c.expected);
}

}  // namespace
}  // namespace morvane::schema_agent
