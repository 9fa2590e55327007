// Observation metadata: golden default encoding, one conformance row, and its reading
// rules (every member defaulted, null only for the three optional records).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_observation/observation.hpp"

namespace morvane::schema_observation {
namespace {

using schema_base::from_cbor;
using schema_base::to_cbor;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::ConformanceCase;
using schema_base::testing::hex;
using schema_base::testing::text_hex;
using schema_base::testing::to_hex;
using schema_rating::Rating;
using schema_rating::RatingData;
using schema_rating::SimpleRating;

const char* const DEFAULT_OBSERVATION =
    "a7 6e 70 72 69 6d 61 72 79 5f 6b 65 79 5f 69 64 f6"
    " 70 6f 62 73 65 72 76 61 74 69 6f 6e 5f 74 79 70 65 00"
    " 65 73 74 61 74 65 00"
    " 75 76 61 6c 69 64 61 74 69 6f 6e 5f 63 6f 6e 66 69 64 65 6e 63 65 f6"
    " 73 76 61 6c 69 64 61 74 69 6f 6e 5f 6c 69 76 65 6e 65 73 73 00"
    " 73 6c 69 76 65 6e 65 73 73 5f 63 6f 6e 66 69 64 65 6e 63 65 f6"
    " 66 6d 61 72 6b 65 72 00";

// One confidence carries a full rating and the other has none, so both shapes of the nested record
// are written. The negative type also exercises the signed encoding. Values follow the declaration
// order of the members, so a member added in the middle shifts the later ones.
ObservationMetadata full_observation() {
    primary_key::PrimaryKeyId key;
    key.transaction_key_id = primary_key::TransactionKeyId{};
    return ObservationMetadata{key, -5, 2, RatingData{1, 2, Rating{SimpleRating{3, 4, 5}}}, 7,
                               RatingData{0, 0, std::nullopt}, 9};
}

ObservationMetadata with_marker(std::int32_t marker) {
    ObservationMetadata m;
    m.marker = marker;
    return m;
}

TEST(ObservationMetadataRecord, ConformsToTheSharedRules) {
    // The 7 is the number of members in the record and has to change with it.
    check_conformance(ConformanceCase<ObservationMetadata>{"struct ObservationMetadata", full_observation(), 7});
}

TEST(ObservationMetadataRecord, GoldenEncodings) {
    EXPECT_EQ(to_hex(*to_cbor(ObservationMetadata{})), to_hex(hex(DEFAULT_OBSERVATION)));

    // Present members are written by their own records, in place.
    const auto full = full_observation();
    // Built from the members' own encodings, so a change inside a nested record does not break
    // this check. CBOR stores a negative number n as -1 - n, so -5 becomes 4 and is written as 24.
    const std::string expected = "a7" + text_hex("primary_key_id") + to_hex(*to_cbor(*full.primary_key_id)) +
                                 text_hex("observation_type") + "24" + text_hex("state") + "02" +
                                 text_hex("validation_confidence") + to_hex(*to_cbor(*full.validation_confidence)) +
                                 text_hex("validation_liveness") + "07" + text_hex("liveness_confidence") +
                                 to_hex(*to_cbor(*full.liveness_confidence)) + text_hex("marker") + "09";
    EXPECT_EQ(to_hex(*to_cbor(full)), to_hex(hex(expected)));
}

TEST(ObservationMetadataRecord, ReadsByItsOwnRules) {
    const std::string state = text_hex("state");
    const std::string liveness = text_hex("liveness_confidence");
    ObservationMetadata typed;
    // Expected value for the three-element array: elements fill members in order, null for the
    // key, then 5 and 2, and the members after them keep their defaults.
    typed.observation_type = 5;
    typed.state = 2;
    ObservationMetadata negative;
    negative.observation_type = -3;
    // A rating map may leave members out, so two named entries give a record without a rating. The
    // same two values as an array are refused, because that form needs all three elements.
    ObservationMetadata rated;
    rated.validation_confidence = RatingData{1, 2, std::nullopt};
    // A key may be a name or a zero-based index, so 06 means `marker`; the unknown index 09 and
    // the name `extra` are skipped with their values. Name and index count as the same field when
    // duplicates are looked for, and a null value still marks its field as seen. An eight-element
    // array fails at offset 8: the head is byte 0, seven one-byte members follow, and the next
    // byte is left over. Undefined (f7) is refused even where null is accepted, though the message
    // calls it null.
    check_reads<ObservationMetadata>({
        {"a0", ObservationMetadata{}},
        {"80", ObservationMetadata{}},
        {"83 f6 05 02", typed},
        {"a1" + text_hex("marker") + "09", with_marker(9)},
        {"a1 46 6d 61 72 6b 65 72 09", with_marker(9)},  // the name as a byte string
        {"a1 06 09", with_marker(9)},
        {"a3 09 82 01 02" + text_hex("extra") + "a0 06 09", with_marker(9)},
        {"a1" + text_hex("observation_type") + "22", negative},
        {"a1" + liveness + "f6", ObservationMetadata{}},
        {"a1 03 82 01 02", std::nullopt, "invalid length 2, expected struct RatingData with 3 elements"},
        {"a1 03 a2" + text_hex("model_policy") + "01" + text_hex("rating_type") + "02", rated},
        {"a2" + state + "01" + state + "01", std::nullopt, "duplicate field `state`"},
        {"a2 02 01" + state + "01", std::nullopt, "duplicate field `state`"},
        {"a2" + liveness + "f6 05 83 01 02 f6", std::nullopt, "duplicate field `liveness_confidence`"},
        {"a1 20 00", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"a1" + text_hex("validation_liveness") + "f6", std::nullopt, "invalid type: null, expected i32"},
        {"a1" + liveness + "f7", std::nullopt, "invalid type: null, expected struct RatingData"},
        {"88 f6 00 00 f6 00 f6 00 00", std::nullopt, "trailing data at offset 8"},
        {text_hex("abc"), std::nullopt, "invalid type: string \"abc\", expected struct ObservationMetadata"},
        {"f6", std::nullopt, "invalid type: null, expected struct ObservationMetadata"},
    });
}

}  // namespace
}  // namespace morvane::schema_observation
