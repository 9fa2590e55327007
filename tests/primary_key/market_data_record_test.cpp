// Stored-record keys: the time conversion, the key a stored record derives, the
// conformance check with every one of its messages, and the start-up registry.

#include <gtest/gtest.h>

#include <limits>

#include "primary_key/conformance_registry.hpp"
#include "primary_key/support/stored_records.hpp"

namespace morvane::primary_key {
namespace {

using schema_base::TimeData;
using testing::ProbeConfig;
using testing::ProbeDecision;

// Read while the program's static objects are initialised, before main.
const std::size_t REGISTERED_BEFORE_MAIN = conformance_registry().size();

TEST(TimeDataFromMs, TruncatesTowardZeroAndKeepsTheSignInTheNanos) {
    struct Case {
        std::int64_t ms;
        std::int64_t seconds;
        std::int32_t nanos;
    };
    // The values match C++ division and remainder by 1000, which round toward zero: -1001 gives -1
    // and -1, and the remainder times 1000000 is -1000000 nanos. Rounding down would give -2
    // seconds and 999000000 nanos instead. A remainder is at most 999 in size, so the nanos fit
    // std::int32_t. The minimum has no positive counterpart, so a conversion that dropped the sign
    // first would overflow on it.
    const Case cases[] = {
        {1700000000123, 1700000000, 123000000}, {0, 0, 0}, {999, 0, 999000000}, {-1, 0, -1000000},
        {-999, 0, -999000000}, {-1000, -1, 0}, {-1001, -1, -1000000},
        {std::numeric_limits<std::int64_t>::max(), 9223372036854775, 807000000},
        {std::numeric_limits<std::int64_t>::min(), -9223372036854775, -808000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_data_from_ms(c.ms), (TimeData{c.seconds, c.nanos, std::nullopt, 0})) << c.ms;
    }
}

TEST(StoredRecordKey, IsDerivedFromTheRecordAndTheIngestion) {
    const ProbeConfig config{"u1", "main", 1600000000000, {"x"}};
    // 7 ends up as transaction_index and the last argument, in milliseconds, as created_at. The
    // record's own updated_at_ms goes to reported_time, so the two times must not be swapped.
    const PrimaryKeyId key = to_primary_key(config, 7, 1700000000123).value();

    PrimaryKeyId expected;
    expected.transaction_key_id = TransactionKeyId{TimeData{1700000000, 123000000, std::nullopt, 0}, std::nullopt};
    RecordElementKeyId element;
    element.reported_key_id = ReportedKeyId{TimeData{1600000000, 0, std::nullopt, 0}, "u1::main"};
    // The digest is copied from the result, so the full comparison says nothing about it; the
    // checks that follow cover its presence, its type and its length of 32 bytes.
    element.data_hash = key.record_element_key_id->data_hash;
    element.dataset_reference = DatasetReference{810, std::nullopt, std::nullopt, std::nullopt, 0};
    element.transaction_index = 7;
    expected.record_element_key_id = element;
    EXPECT_EQ(key, expected);
    ASSERT_TRUE(element.data_hash);
    EXPECT_EQ(element.data_hash->hash_type, 1);
    EXPECT_EQ(element.data_hash->bytes_data.size(), 32u);

    EXPECT_EQ(to_primary_key(config, 7, 1700000000123), key) << "the same record and arguments give the same key";

    ProbeConfig other_notes = config;
    // `notes` is part of neither the identifier nor the time, so it can reach the key only through
    // the content hash.
    other_notes.notes = {"y"};
    PrimaryKeyId other = to_primary_key(other_notes, 7, 1700000000123).value();
    EXPECT_NE(other.record_element_key_id->data_hash, element.data_hash);
    // With the first hash put back, the full comparison would show a change in another member.
    other.record_element_key_id->data_hash = element.data_hash;
    EXPECT_EQ(other, key) << "a field outside identifier and time changes only the content hash";

    // Ingesting at the record's own time makes both times start from the same milliseconds, so the
    // two members must be equal, optional time types included.
    const PrimaryKeyId same_time = to_primary_key(config, 0, config.updated_at_ms).value();
    EXPECT_EQ(same_time.transaction_key_id->created_at, same_time.record_element_key_id->reported_key_id->reported_time);
}

TEST(StoredRecordKey, IdentifiersAreJoinedUnescaped) {
    // Two empty parts still leave the "::" between them, so the identifier of an empty record is
    // not an empty string.
    const PrimaryKeyId empty = to_primary_key(ProbeConfig{}, 0, 0).value();
    EXPECT_EQ(empty.record_element_key_id->reported_key_id->reported_identifier, "::");
    // -5 serves twice: as text in the identifier and as the time, where -5 ms becomes 0 seconds
    // and -5000000 nanos.
    const PrimaryKeyId decision = to_primary_key(ProbeDecision{"r1", -5}, 0, 0).value();
    EXPECT_EQ(decision.record_element_key_id->reported_key_id->reported_identifier, "r1::-5");
    EXPECT_EQ(decision.record_element_key_id->reported_key_id->reported_time, (TimeData{0, -5000000, std::nullopt, 0}));
}

TEST(StoredRecordKey, ARecordHoldingTextThatIsNotUtf8HasNoKey) {
    // e2 opens a three-byte UTF-8 sequence and only one more byte follows. The text sits in
    // `notes`, which matters only to the content hash, yet the whole derivation fails instead of
    // giving a key without data_hash.
    const ProbeConfig config{"u1", "main", 0, {"ok", "\xe2\x82"}};
    const auto key = to_primary_key(config, 7, 1700000000123);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().diagnostic(), "Cbor(\"invalid UTF-8\")");

    const KeyExpectation expected{"probe_configs", 810, time_data_from_ms(0), "u1::main"};
    // Turns a failed derivation into a Status like the one check_derived_key returns. From the
    // expectation the message shows just the dataset name, followed by the error's diagnostic.
    const Status status = key_not_derived(expected, key.error());
    ASSERT_FALSE(status);
    ASSERT_TRUE(status.error().message);
    EXPECT_EQ(status.error().message->text, "probe_configs: to_primary_key failed: Cbor(\"invalid UTF-8\")");
}

TEST(ConformanceCheck, PassesForTheDerivationEveryStoredTypeShares) {
    EXPECT_TRUE(conformance_check<ProbeConfig>());
    EXPECT_TRUE(conformance_check<ProbeDecision>());
}

TEST(ConformanceCheck, ReportsTheFirstFailingPartOfAKey) {
    const ProbeDecision record{};
    // The expected identifier follows from the default record: an empty id, "::" and the time 0.
    // The name here is what each message starts with, and 521 is the type that ProbeDecision
    // declares.
    const KeyExpectation expected{"approval_requests", 521, time_data_from_ms(0), "::0"};
    const PrimaryKeyId good = to_primary_key(record, PROBE_BATCH_INDEX, PROBE_INGESTION_MS).value();
    // The cases start from a key that passes, so a failure must come from the change each one
    // makes.
    ASSERT_TRUE(check_derived_key(expected, good));

    struct Case {
        const char* message;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(PrimaryKeyId&);
    };
    // Only the first failure is reported. An empty key lacks both sides too, yet its empty text is
    // named; the created_at case also spoils the index, which goes unmentioned. Times compare with
    // their optional types, so logical_time_type 0 is not equal to an absent one. Identifiers
    // compare exactly: "::0 " fails on its trailing space, and a missing identifier gives the same
    // message as a wrong one.
    const Case cases[] = {
        {"approval_requests: to_primary_key produced an empty human-readable id", [](PrimaryKeyId& k) { k = {}; }},
        {"approval_requests: missing transaction_key_id (no ingestion time)",
         [](PrimaryKeyId& k) { k.transaction_key_id.reset(); }},
        {"approval_requests: missing ingestion created_at",
         [](PrimaryKeyId& k) {
             k.transaction_key_id->created_at.reset();
             k.record_element_key_id->transaction_index = 8;  // also wrong, but checked later
         }},
        {"approval_requests: ingestion created_at did not round-trip the supplied ingestion time",
         [](PrimaryKeyId& k) { k.transaction_key_id->created_at->logical_time_type = 0; }},
        {"approval_requests: missing record_element_key_id",
         [](PrimaryKeyId& k) { k.record_element_key_id.reset(); }},
        {"approval_requests: missing dataset_reference",
         [](PrimaryKeyId& k) { k.record_element_key_id->dataset_reference.reset(); }},
        {"approval_requests: dataset_reference.data_type 520 != declared dataset_type 521",
         [](PrimaryKeyId& k) { k.record_element_key_id->dataset_reference->data_type = 520; }},
        {"approval_requests: missing data_hash", [](PrimaryKeyId& k) { k.record_element_key_id->data_hash.reset(); }},
        {"approval_requests: transaction_index 8 != supplied batch index 7",
         [](PrimaryKeyId& k) { k.record_element_key_id->transaction_index = 8; }},
        {"approval_requests: missing reported_key_id",
         [](PrimaryKeyId& k) { k.record_element_key_id->reported_key_id.reset(); }},
        {"approval_requests: missing reported_time",
         [](PrimaryKeyId& k) { k.record_element_key_id->reported_key_id->reported_time.reset(); }},
        {"approval_requests: reported_time is not derived from source time_ms",
         [](PrimaryKeyId& k) {
             // The time is present and well formed but is the ingestion time, which shows that the
             // check compares the value and does not just look for one.
             k.record_element_key_id->reported_key_id->reported_time = k.transaction_key_id->created_at;
         }},
        {"approval_requests: reported_identifier is not derived from source reported_id",
         [](PrimaryKeyId& k) { k.record_element_key_id->reported_key_id->reported_identifier.reset(); }},
        {"approval_requests: reported_identifier is not derived from source reported_id",
         [](PrimaryKeyId& k) { k.record_element_key_id->reported_key_id->reported_identifier = "::0 "; }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one case's damage out of the next.
        PrimaryKeyId key = good;
        c.spoil(key);
        const Status status = check_derived_key(expected, key);
        ASSERT_FALSE(status) << c.message;
        // The cases share one code, so the text is what tells the failing parts apart.
        EXPECT_EQ(status.error().code, 2);
        ASSERT_TRUE(status.error().message);
        EXPECT_EQ(status.error().message->text, c.message);
        EXPECT_EQ(status.error().message->detail, "");
    }

    const KeyExpectation upper{"approval_requests", 521, time_data_from_ms(0), "R1::0"};
    // The rest of `good` meets this expectation, so r against R is the only difference.
    PrimaryKeyId lower = good;
    lower.record_element_key_id->reported_key_id->reported_identifier = "r1::0";
    EXPECT_FALSE(check_derived_key(upper, lower)) << "identifiers compare with letter case";
}

TEST(ConformanceRegistry, HoldsThisProgramsEntriesInTheirWrittenOrderBeforeMain) {
    // The count was stored during static initialisation, so both entries must be visible by then
    // without main adding them.
    EXPECT_EQ(REGISTERED_BEFORE_MAIN, 2u);
    const auto entries = conformance_registry();
    ASSERT_EQ(entries.size(), 2u);
    // Sorted by name, the two entries would change places, so these lines pin the order itself.
    EXPECT_EQ(entries[0].dataset_name(), "probe_decisions");
    EXPECT_EQ(entries[0].dataset_type(), 521);
    EXPECT_EQ(entries[1].dataset_name(), "probe_configs");
    EXPECT_EQ(entries[1].dataset_type(), 810);
    for (const auto& entry : entries) EXPECT_TRUE(entry.conformance_check()) << entry.dataset_name();
    // A second call must give the same address: the list is not rebuilt on each call.
    EXPECT_EQ(conformance_registry().data(), entries.data()) << "one list for the whole process";
}

}  // namespace
}  // namespace morvane::primary_key
