// Sort stage records: the counted order stage with its optional per-key orders, and the
// text-coded sort direction of a per-key order.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/sort_stage.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::text_hex;
using namespace testing;

// The four map entries an order stage writes even at its defaults, without the map head, so a case
// can put a4 or a5 in front. Each name is a CBOR text whose head is 0x60 plus its length:
// compare_function has 16 letters, hence 70. The three unset values are written as null (f6) and
// sort_direction as 00. With the head the sizes are 1 + 18 + 12 + 17 + 16 = 64 bytes.
constexpr const char* DEFAULT_ORDER_ENTRIES =
    " 70 636f6d706172655f66756e6374696f6e f6"
    " 6a 756e6172795f666c6f77 f6"
    " 6f 736f72745f70726f6a656374696f6e f6"
    " 6e 736f72745f646972656374696f6e 00";

// Only the encoded name of the fifth entry; each use appends the value, such as 80 for an empty
// list or f6 for null.
const std::string KEY_ORDERS = "6a 6b65795f6f7264657273";

// Gives all five members a value, so the conformance and round-trip checks cannot pass on defaults
// alone. The two key orders differ on purpose: one carries nulls_first and the other leaves it
// absent.
OrderStage full_order() {
    OrderStage o;
    Function f;
    f.builtin_function = 9;
    o.compare_function = f;
    o.unary_flow = UnaryFlow{std::nullopt, StageEdge{}};
    o.sort_projection = RowColumnProjection{};
    o.sort_direction = 1;
    o.key_orders = std::vector<SortKeyOrder>{{SortDirection::Descending, true}, {SortDirection::Ascending, std::nullopt}};
    return o;
}

TEST(SortStageRecords, ConformToTheSharedRules) {
    // The 5 matches the members set in full_order(), and the 2 below matches direction and
    // nulls_first; adding a field to either record means revisiting these counts.
    check_conformance(ConformanceCase<OrderStage>{"struct OrderStage", full_order(), 5});
    check_conformance(ConformanceCase<SortKeyOrder>{"struct SortKeyOrder", SortKeyOrder{SortDirection::Descending, false}, 2});
}

TEST(SortStageRecords, WriteAbsentKeyOrdersAndNullsFirstNotAtAll) {
    OrderStage empty_orders;
    // Assigning an empty vector makes the optional present, which is a different state from the
    // default: it adds a fifth entry holding 80.
    empty_orders.key_orders = std::vector<SortKeyOrder>{};
    OrderStage negative;
    negative.sort_direction = -5;
    struct Case {
        const char* what;
        std::string written;
        std::string bytes;
    };
    // The head byte counts the entries, so a4 becomes a5 once key_orders is present. The -5 case
    // spells its entries out because the shared constant ends in 00; CBOR stores a negative n as
    // -1 - n, so -5 is 24.
    const Case cases[] = {
        {"the default order stage (64 bytes)", written(OrderStage{}), std::string("a4") + DEFAULT_ORDER_ENTRIES},
        {"a present empty key list", written(empty_orders),
         std::string("a5") + DEFAULT_ORDER_ENTRIES + " " + KEY_ORDERS + " 80"},
        {"sort_direction -5", written(negative),
         "a4 70 636f6d706172655f66756e6374696f6e f6 6a 756e6172795f666c6f77 f6"
         " 6f 736f72745f70726f6a656374696f6e f6 6e 736f72745f646972656374696f6e 24"},
        {"the default key order (21 bytes)", written(SortKeyOrder{}), "a1 69 646972656374696f6e 69 417363656e64696e67"},
        {"descending, nulls first (35 bytes)", written(SortKeyOrder{SortDirection::Descending, true}),
         "a2 69 646972656374696f6e 6a 44657363656e64696e67 6b 6e756c6c735f6669727374 f5"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, golden(c.bytes)) << c.what;
    EXPECT_EQ(schema_base::to_cbor(OrderStage{})->size(), 64u);
    EXPECT_EQ(schema_base::to_cbor(SortKeyOrder{})->size(), 21u);
    EXPECT_EQ(read<OrderStage>(written(empty_orders).c_str()), empty_orders);
    EXPECT_EQ(read<OrderStage>(written(full_order()).c_str()), full_order());
}

TEST(SortStageRecords, ReadNullsAsAbsentAndDirectionsOnlyAsText) {
    OrderStage minus_five;
    minus_five.sort_direction = -5;
    // Fields are accepted by name, by integer index (3 is sort_direction, 4 is key_orders) or by
    // position in an array. The unknown index 5 is skipped with its whole nested value. In the
    // array of six, the head is at offset 0 and the five fields at 1 to 5, so the surplus element
    // is reported at 6.
    check_reads<OrderStage>({
        {"a1 " + KEY_ORDERS + " f6", OrderStage{}},
        {"a1 03 24", minus_five},
        {"a1 05 a1 61 61 80", OrderStage{}},
        {"85 f6 f6 f6 24 f6", minus_five},
        {"a1 03 " + text_hex("Descending"), std::nullopt, "invalid type: string \"Descending\", expected i32"},
        {"a1 04 81 f6", std::nullopt, "invalid type: null, expected struct SortKeyOrder"},
        {"a1 04 a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"a2 00 f6 00 f6", std::nullopt, "duplicate field `compare_function`"},
        {"86 f6 f6 f6 00 f6 00", std::nullopt, "trailing data at offset 6"},
    });
    // An empty array leaves both fields at their defaults, and a null nulls_first stays absent
    // while f4 is a present false. A repeated index is an error even when its first value was
    // null.
    check_reads<SortKeyOrder>({
        {"81 " + text_hex("Descending"), SortKeyOrder{SortDirection::Descending, std::nullopt}},
        {"82 " + text_hex("Descending") + " f5", SortKeyOrder{SortDirection::Descending, true}},
        {"80", SortKeyOrder{}},
        {"a1 01 f6", SortKeyOrder{}},
        {"a1 01 f4", SortKeyOrder{SortDirection::Ascending, false}},
        {"a1 02 f5", SortKeyOrder{}},
        {"83 60 f4 f4", std::nullopt, "trailing data at offset 3"},
        {"a2 00 60 00 60", std::nullopt, "duplicate field `direction`"},
        {"a2 01 f6 01 f5", std::nullopt, "duplicate field `nulls_first`"},
        {"a1 01 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
    });
    // Reading normalises: the empty text (60) comes back out as the full name Ascending, and the
    // null nulls_first is dropped from the map.
    EXPECT_EQ(written(read<SortKeyOrder>("a2 00 60 01 f6")), golden("a1 69 646972656374696f6e 69 417363656e64696e67"));
}

// A direction read from a text (or, where marked, from raw hex).
TEST(SortStageRecords, SortDirectionReadsNameEmptyTextOrCode) {
    struct Case {
        std::string input;
        std::string error;
        // Ascending by default, so the rows that read as Ascending and the rows that fail need no
        // value.
        SortDirection value = SortDirection::Ascending;
    };
    const auto d = SortDirection::Descending;
    // A text that is not a name is tried as a 32-bit number, with an optional single sign and
    // leading zeros. A number that parses but is neither 0 nor 1 gives "Invalid enum value", as
    // -2147483648 does; 2147483648 does not fit, so it is an "Unknown variant" like any other
    // text. Names match exactly, including case and spaces.
    const Case cases[] = {
        {text_hex(""), ""},
        {text_hex("Ascending"), ""},
        {text_hex("0"), ""},
        {text_hex("+0"), ""},
        {text_hex("-0"), ""},
        {text_hex("00"), ""},
        {text_hex("Descending"), "", d},
        {text_hex("1"), "", d},
        {text_hex("+1"), "", d},
        {text_hex("01"), "", d},
        {"4a 44 65 73 63 65 6e 64 69 6e 67", "", d},  // a byte string
        {text_hex("2"), "Invalid enum value: 2"},
        {text_hex("-1"), "Invalid enum value: -1"},
        {text_hex("-2147483648"), "Invalid enum value: -2147483648"},
        {text_hex("ascending"), "Unknown variant: ascending"},
        {text_hex("Ascending "), "Unknown variant: Ascending "},
        {text_hex(" 1"), "Unknown variant:  1"},
        {text_hex("+"), "Unknown variant: +"},
        {text_hex("++1"), "Unknown variant: ++1"},
        {text_hex("1.5"), "Unknown variant: 1.5"},
        {text_hex("2147483648"), "Unknown variant: 2147483648"},
        {"01", "invalid type: integer `1`, expected a string"},
        {"f6", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto r = schema_base::from_cbor<SortDirection>(schema_base::testing::hex(c.input));
        // An empty error text marks a row that must succeed.
        if (c.error.empty()) {
            // ASSERT leaves the test here on failure, so the result is not dereferenced without a
            // value; the remaining rows are then not run.
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
    EXPECT_EQ(as_str(SortDirection::Descending), "Descending");
    EXPECT_EQ(try_sort_direction(1), SortDirection::Descending);
    // The error is the rejected code itself, not a message.
    EXPECT_EQ(try_sort_direction(2).error(), 2);
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
