// The one-line text of a primary key: which parts appear, in which order, how times,
// identifiers, kinds and addresses are written, and what is silently left out.

#include <gtest/gtest.h>

#include <limits>

#include "primary_key/primary_key_id.hpp"

namespace morvane::primary_key {
namespace {

using schema_base::Hash;
using schema_base::TimeData;

// "a26a62797465735f646174618301020369686173685f7479706501": the whole Hash record's CBOR.
const Hash HASH{{1, 2, 3}, 1};
// The bytes 010203 follow 83 and the type is the last byte, 01. Hash{{9}, 0} in the nine-part case
// differs in just those places: 8109 for the array and 00 at the end.
const std::string HASH_HEX = "a26a62797465735f646174618301020369686173685f7479706501";

// With no element side there is no index to write, so the text is the time alone and the time
// cases compare it without a suffix.
PrimaryKeyId created_at(TimeData t) { return PrimaryKeyId{TransactionKeyId{t, std::nullopt}, std::nullopt}; }

// A present element side shows its index even at the default 0, which is why most expected texts
// built through this helper carry a "0" part.
PrimaryKeyId element(RecordElementKeyId e) { return PrimaryKeyId{std::nullopt, std::move(e)}; }

RecordElementKeyId with_dataset(DatasetReference d) {
    RecordElementKeyId e;
    e.dataset_reference = d;
    return e;
}

// Type 0 comes out in base 26 and type 1 as the text itself, as the address cases below show.
RecordElementKeyId with_address(std::vector<std::uint8_t> bytes, std::int32_t type) {
    RecordElementKeyId e;
    e.address = address::Address{std::move(bytes), type, 0, 0};
    return e;
}

// The reported time stays absent, so the identifier opens the text and the index follows it.
RecordElementKeyId with_identifier(std::string id) {
    RecordElementKeyId e;
    e.reported_key_id = ReportedKeyId{std::nullopt, std::move(id)};
    return e;
}

RecordElementKeyId with_index(std::int64_t index) {
    RecordElementKeyId e;
    e.transaction_index = index;
    return e;
}

TEST(HumanReadableKey, JoinsThePresentPartsInOrder) {
    PrimaryKeyId full;
    full.transaction_key_id = TransactionKeyId{TimeData{1700000000, 123000000, std::nullopt, 0}, std::nullopt};
    full.record_element_key_id = with_dataset(DatasetReference{3, std::nullopt, std::nullopt, std::nullopt, 0});
    full.record_element_key_id->reported_key_id = ReportedKeyId{TimeData{1600000000, 0, std::nullopt, 0}, "user_7~a"};
    full.record_element_key_id->transaction_index = 7;

    // Starts as a copy of `full`, so its five parts keep their values while four are added:
    // transaction hash, content hash, kind hash and address. The kind hash can show because kind 3
    // is Generic.
    PrimaryKeyId every_part = full;
    every_part.transaction_key_id->transaction_hash = HASH;
    every_part.record_element_key_id->data_hash = Hash{{9}, 0};
    every_part.record_element_key_id->dataset_reference->data_type_hash = HASH;
    // Base 26 with a as 0 takes the bytes as one big-endian number: 0x010203 is 66051 = 3*26^3 +
    // 19*26^2 + 18*26 + 11, which gives d, t, s, l.
    every_part.record_element_key_id->address = address::Address{{1, 2, 3}, 0, 0, 0};

    struct Case {
        const char* what;
        PrimaryKeyId key;
        std::string text;
    };
    // An empty side or identifier adds nothing, not even a separator, but an empty raw address
    // leaves its separator behind: "0_". Code 555 carries a hash and shows none, because its name
    // falls back to that of code 0, not Generic. A text address is not escaped, so "0_a_b" cannot
    // be split on underscores alone.
    const Case cases[] = {
        {"no side", PrimaryKeyId{}, ""},
        {"an empty transaction side", PrimaryKeyId{TransactionKeyId{}, std::nullopt}, ""},
        {"an empty element side shows its index", element(RecordElementKeyId{}), "0"},
        {"times, escaped identifier, kind and index", full,
         "2023-11-14-22-13-20-123000000_2020-09-13-12-26-40-000000000_user~u7~ta_Generic_7"},
        {"all nine parts", every_part,
         "2023-11-14-22-13-20-123000000_" + HASH_HEX + "_2020-09-13-12-26-40-000000000_user~u7~ta_" +
             "a26a62797465735f64617461810969686173685f7479706500_Generic_" + HASH_HEX + "_7_dtsl"},
        {"a hash is the whole record's CBOR", PrimaryKeyId{TransactionKeyId{std::nullopt, HASH}, std::nullopt},
         HASH_HEX},
        {"an empty identifier adds no part", element(with_identifier("")), "0"},
        {"the kind hash shows only for Generic", element(with_dataset(DatasetReference{810, HASH, std::nullopt, std::nullopt, 0})), "DpodUserConfig_0"},
        {"an undefined kind is named as code 0", element(with_dataset(DatasetReference{9999, std::nullopt, std::nullopt, std::nullopt, 0})),
         "TransactionRecordElement_0"},
        {"555 is undefined too", element(with_dataset(DatasetReference{555, HASH, std::nullopt, std::nullopt, 0})), "TransactionRecordElement_0"},
        {"a negative index", element(with_index(-42)), "-42"},
        {"the most negative index", element(with_index(std::numeric_limits<std::int64_t>::min())),
         "-9223372036854775808"},
        {"a raw address in base 26", element(with_address({1, 2, 3}, 0)), "0_dtsl"},
        {"an empty raw address still adds a part", element(with_address({}, 0)), "0_"},
        {"an external text address may hold the separator", element(with_address({'a', '_', 'b'}, 1)), "0_a_b"},
        {"an external address that is not UTF-8 is left out", element(with_address({0xff}, 1)), "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key.to_human_readable(), c.text) << c.what;
}

TEST(HumanReadableKey, WritesTimesInUtcWithNineFractionalDigits) {
    // Nanos above one second are accepted as a leap second on second 59. 1700000000 is 22:13:20,
    // so the value is refused there; 1700000039 is 22:13:59 and prints second 60 with 500000000.
    // The number still fits std::int32_t, whose maximum is 2147483647.
    constexpr std::int32_t ONE_AND_A_HALF_SECONDS = 1'500'000'000;
    struct Case {
        const char* what;
        TimeData time;
        const char* text;
    };
    // A time that cannot be placed on the calendar is not left out: it prints as the epoch, so its
    // text equals that of TimeData{} and the two cannot be told apart.
    const Case cases[] = {
        {"the epoch", TimeData{}, "1970-01-01-00-00-00-000000000"},
        {"one second before the epoch", TimeData{-1, 0, std::nullopt, 0}, "1969-12-31-23-59-59-000000000"},
        {"nanos keep all nine digits", TimeData{86399, 7, std::nullopt, 0}, "1970-01-01-23-59-59-000000007"},
        {"time types do not show", TimeData{1700000000, 123000000, 4, 9}, "2023-11-14-22-13-20-123000000"},
        {"a leap day", TimeData{951782400, 0, std::nullopt, 0}, "2000-02-29-00-00-00-000000000"},
        {"negative nanos are not a time", TimeData{1700000000, -1, std::nullopt, 0}, "1970-01-01-00-00-00-000000000"},
        {"more than a second off second 59", TimeData{1700000000, ONE_AND_A_HALF_SECONDS, std::nullopt, 0},
         "1970-01-01-00-00-00-000000000"},
        {"a leap second at second 59", TimeData{1700000039, ONE_AND_A_HALF_SECONDS, std::nullopt, 0},
         "2023-11-14-22-13-60-500000000"},
        {"a leap second before the epoch", TimeData{-1, ONE_AND_A_HALF_SECONDS, std::nullopt, 0},
         "1969-12-31-23-59-60-500000000"},
        {"the last day of year 9999", TimeData{253402300799, 0, std::nullopt, 0}, "9999-12-31-23-59-59-000000000"},
        {"years past 9999 carry a sign", TimeData{253402300800, 0, std::nullopt, 0}, "+10000-01-01-00-00-00-000000000"},
        {"years before 0", TimeData{-62198755200, 0, std::nullopt, 0}, "-0001-01-01-00-00-00-000000000"},
        {"beyond the calendar", TimeData{std::numeric_limits<std::int64_t>::max(), 0, std::nullopt, 0},
         "1970-01-01-00-00-00-000000000"},
        {"before the calendar", TimeData{std::numeric_limits<std::int64_t>::min(), 0, std::nullopt, 0},
         "1970-01-01-00-00-00-000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(created_at(c.time).to_human_readable(), c.text) << c.what;
}

TEST(HumanReadableKey, EscapesReportedIdentifiersReversibly) {
    struct Case {
        const char* identifier;
        const char* escaped;
    };
    // The tilde needs an escape of its own, or "_" and "~u" would both come out as "~u"; here they
    // give "~u" and "~tu". Multi-byte UTF-8 passes through unchanged.
    const Case cases[] = {
        {"plain", "plain"}, {"a_b", "a~ub"}, {"~", "~t"}, {"~u", "~tu"}, {"_~", "~u~t"},
        {"\xc3\xa9_\xc3\xa9", "\xc3\xa9~u\xc3\xa9"}, {"__", "~u~u"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_reported_identifier(c.identifier), c.escaped) << c.identifier;
        // Escaped text holds no underscore, so the one before 0 can only be the separator.
        EXPECT_EQ(element(with_identifier(c.identifier)).to_human_readable(), std::string(c.escaped) + "_0");
    }
}

}  // namespace
}  // namespace morvane::primary_key
