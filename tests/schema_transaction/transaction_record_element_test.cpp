// The transaction record element with its metadata, statistics, options, sponsor, debug
// parameters and proofs: golden bytes, reads, and one conformance row per record.

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "schema_transaction/support/samples.hpp"
#include "schema_transaction/transaction_record_element.hpp"

namespace morvane::schema_transaction {
namespace {

using namespace testing;

// The counts equal the number of members in each struct, including those that a default value
// leaves out of its map.
TEST(TransactionRecordElementRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<TransactionRecordElement>{
        "struct TransactionRecordElement", TransactionRecordElement{full_metadata(), full_options(), key_at(1)}, 3});
    check_conformance(ConformanceCase<TransactionMetadata>{"struct TransactionMetadata", full_metadata(), 5});
    // Each counter takes a different integer form: a negative, the first two-byte value, both
    // 32-bit limits and zero.
    check_conformance(ConformanceCase<TransactionStatistics>{
        "struct TransactionStatistics", TransactionStatistics{-1, 24, INT_MAX, INT_MIN, 0}, 5});
    check_conformance(ConformanceCase<TransactionOptions>{"struct TransactionOptions", full_options(), 6});
    check_conformance(ConformanceCase<TimeSponsor>{"struct TimeSponsor", TimeSponsor{time_at(1), proof_with(2)}, 2});
    check_conformance(ConformanceCase<DebugParameters>{"struct DebugParameters", DebugParameters{true}, 1});
    check_conformance(ConformanceCase<TransactionProof>{"struct TransactionProof", full_proof(), 5});
}

// Metadata writes `proof` and `statistics` as null when absent, so both pairs follow the version
// in its golden row.
const std::string PROOF_NULL = text_hex("proof") + "f6";
const std::string STATISTICS_NULL = text_hex("statistics") + "f6";

// All five counters are written even at zero, hence the fixed a5. Only the first value varies,
// which lets one template serve every size row. The std::string around `size` is needed because a
// literal and a char pointer cannot be joined with +.
std::string statistics_with_size(const char* size) {
    return "a5 6a 73 69 7a 65 5f 62 79 74 65 73 " + std::string(size) +
           " 75 6f 70 65 72 61 74 69 6f 6e 5f 65 76 65 6e 74 5f 63 6f 75 6e 74 00"
           " 6c 64 65 6c 65 74 65 5f 63 6f 75 6e 74 00 6c 63 72 65 61 74 65 5f 63 6f 75 6e 74 00"
           " 6c 75 70 64 61 74 65 5f 63 6f 75 6e 74 00";
}

TEST(TransactionRecordElementRecords, GoldenEncodings) {
    TransactionMetadata version_one;
    // A default version is left out of the map; setting it to 1 adds an entry in front and turns
    // a2 into a3.
    version_one.version = 1;
    TransactionOptions empty_members;
    // Present but empty records are written as a0, whereas the absent ones in default options are
    // written as f6. Readers can tell the two apart.
    empty_members.time_sponsor = TimeSponsor{};
    empty_members.debug_parameters = DebugParameters{};
    TransactionProof one_additional;
    // The list is left out while empty, so one element is enough to make its key appear, with 81
    // as the array header.
    one_additional.additional_proofs = {proof_with(1)};
    TransactionProof confirmation_only;
    confirmation_only.confirmation_proof = proof_with(2);
    TransactionRecordElement keyed;
    // The key is optional and omitted by default, unlike metadata and options, which stay in the
    // map as null.
    keyed.primary_key_id = key_at(1);
    const std::string time_sponsor = text_hex("time_sponsor");
    const std::string stateless = text_hex("stateless_policy");
    const std::string debug = text_hex("debug_parameters");
    check_goldens({
        {"default element", written(TransactionRecordElement{}),
         "a2 68 6d 65 74 61 64 61 74 61 f6 67 6f 70 74 69 6f 6e 73 f6"},
        {"element with a key", written(keyed),
         "a3" + text_hex("metadata") + "f6" + text_hex("options") + "f6" + text_hex("primary_key_id") + written(key_at(1))},
        {"default metadata", written(TransactionMetadata{}),
         "a2 65 70 72 6f 6f 66 f6 6a 73 74 61 74 69 73 74 69 63 73 f6"},
        {"metadata version 1", written(version_one), "a3 67 76 65 72 73 69 6f 6e 01" + PROOF_NULL + STATISTICS_NULL},
        {"zero statistics", written(TransactionStatistics{}), statistics_with_size("00")},
        {"size -1", written(TransactionStatistics{-1, 0, 0, 0, 0}), statistics_with_size("20")},
        {"size 24", written(TransactionStatistics{24, 0, 0, 0, 0}), statistics_with_size("18 18")},
        {"size max", written(TransactionStatistics{INT_MAX, 0, 0, 0, 0}), statistics_with_size("1a 7f ff ff ff")},
        {"size min", written(TransactionStatistics{INT_MIN, 0, 0, 0, 0}), statistics_with_size("3a 7f ff ff ff")},
        {"default options", written(TransactionOptions{}),
         "a3 6c 74 69 6d 65 5f 73 70 6f 6e 73 6f 72 f6 70 73 74 61 74 65 6c 65 73 73 5f 70 6f 6c 69 63 79 00"
         " 70 64 65 62 75 67 5f 70 61 72 61 6d 65 74 65 72 73 f6"},
        {"present empty sponsor and debug parameters", written(empty_members),
         "a3" + time_sponsor + "a0" + stateless + "00" + debug + "a0"},
        {"debug parameters", written(DebugParameters{true}), "a1 67 69 73 5f 74 65 73 74 f5"},
        {"default proofs", written(TransactionProof{}), "a0"},
        {"one additional proof", written(one_additional),
         "a1 71 61 64 64 69 74 69 6f 6e 61 6c 5f 70 72 6f 6f 66 73 81" + written(proof_with(1))},
        {"confirmation proof only", written(confirmation_only),
         "a1 72 63 6f 6e 66 69 72 6d 61 74 69 6f 6e 5f 70 72 6f 6f 66" + written(proof_with(2))},
    });
    EXPECT_EQ(to_cbor(TransactionRecordElement{})->size(), 20u);
    // 1 + (11+1) + (22+1) + 3 * (13+1) = 78: the three counters ending in delete_count,
    // create_count and update_count have names of equal length.
    EXPECT_EQ(to_cbor(TransactionStatistics{})->size(), 78u);
    // 1 + (13+1) + (17+1) + (17+1) = 51, with null, 00 and null as the three values.
    EXPECT_EQ(to_cbor(TransactionOptions{})->size(), 51u);
    EXPECT_EQ(to_cbor(DebugParameters{true})->size(), 10u);
}

TEST(TransactionRecordElementRecords, Reads) {
    TransactionMetadata zero_statistics;
    // Statistics given as an empty map are present with zero counters, which is not the same value
    // as absent statistics.
    zero_statistics.statistics = TransactionStatistics{};
    TransactionOptions policy_five;
    // Reached through the array 84 f6 f6 f6 05: the policy is the fourth member, the nulls before
    // it keep their defaults, and the two members after it may be left off.
    policy_five.stateless_policy = 5;
    check_reads<TransactionMetadata>({
        {"a1" + text_hex("proof") + "f7", std::nullopt, "invalid type: null, expected struct TransactionProof"},
        {"a1" + text_hex("statistics") + "a0", zero_statistics},
    });
    check_reads<TransactionStatistics>({
        {"a1" + text_hex("size_bytes") + "1a 80 00 00 00", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
    });
    // 1b 00 00 00 01 00 00 00 00 is 2^32; its low 32 bits are zero, so a reader that cut it down
    // would return 0 instead of the range error expected here.
    check_reads<TransactionOptions>({
        {"a1" + text_hex("stateless_policy") + "1b 00 00 00 01 00 00 00 00", std::nullopt,
         "invalid value: integer `4294967296`, expected i32"},
        {"a1" + text_hex("debug_parameters") + "f7", std::nullopt, "invalid type: null, expected struct DebugParameters"},
        {"84 f6 f6 f6 05", policy_five},
    });
    // Key 00 selects the sole member by its index.
    check_reads<DebugParameters>({{"a1 00 f5", DebugParameters{true}}});

    // An empty or null list of additional proofs is the empty list, and is left out again.
    for (const char* list : {"f6", "80"}) {
        // Names the list encoding in a failure, since both passes run the same checks.
        SCOPED_TRACE(list);
        const auto r = from_cbor<TransactionProof>(hex("a1" + text_hex("additional_proofs") + list));
        // Leaves the test on a failed read, because the lines below dereference the result.
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, TransactionProof{});
        EXPECT_EQ(written(*r), "a0");
    }
}

}  // namespace
}  // namespace morvane::schema_transaction
