// Trailing stops and their trail union: golden bytes, reads and conformance rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "schema_tx/finance/order.hpp"
#include "schema_tx/finance/trailing_stop.hpp"
#include "schema_tx/support/samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

// Pins TrailingStop, a record with one field, and the TrailType union inside it, which holds an
// Amount or a Fraction. The variant names differ from the record names, so both appear in the
// conformance rows.
const std::string TRAIL_TYPE = text_hex("trail_type");

TEST(TrailingStopRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<TrailingStop>{
        "struct TrailingStop", TrailingStop{TrailType{schema_base::Fraction{1, 100}}}, 1});
    check_union_conformance<TrailType>({
        {TrailType{schema_base::Amount{1, 2}}, "TrailAmount", "struct Amount"},
        {TrailType{schema_base::Fraction{1, 2}}, "TrailPercent", "struct Fraction"},
    });
}

TEST(TrailingStopRecords, GoldenEncodings) {
    const schema_base::Fraction percent{1, 100};
    // An unset trail type is written as null under its key, not left out: the map still has one
    // entry.
    EXPECT_EQ(written(TrailingStop{}), "a1 6a 74 72 61 69 6c 5f 74 79 70 65 f6");
    EXPECT_EQ(written(TrailingStop{TrailType{percent}}),
              to_hex(hex("a1" + TRAIL_TYPE + "a1 6c 54 72 61 69 6c 50 65 72 63 65 6e 74" + written(percent))));
}

TEST(TrailingStopRecords, Reads) {
    // Undefined reaches the union and fails there. In the array form the first null fills the only
    // field, so the second, at offset 2, is surplus.
    check_reads<TrailingStop>({
        {"a1" + TRAIL_TYPE + "f7", std::nullopt, "invalid type: null, expected variant identifier"},
        {"82 f6 f6", std::nullopt, "trailing data at offset 2"},
    });
    // `98 02` is a two-element array head in a longer form than needed, and it is accepted.
    check_reads<TrailType>({
        {"98 02" + text_hex("TrailPercent") + "a0", TrailType{schema_base::Fraction{}}},
    });
    // Inside an order, undefined is met by the TrailingStop record, so the message names the
    // struct and not a variant.
    check_reads<BookOrder>({
        {"a1" + text_hex("trailing_stop") + "f7", std::nullopt, "invalid type: null, expected struct TrailingStop"},
    });
}

}  // namespace
}  // namespace morvane::schema_tx
