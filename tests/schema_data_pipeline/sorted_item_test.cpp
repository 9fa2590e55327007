// The one-pass first reading of a stage entry against its reference, the generic value
// tree with canonical maps written back: the same bytes, or the same error and position.

#include <gtest/gtest.h>

#include <string>

#include "schema_base/cbor_value.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_data_pipeline/sorted_item.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::hex;
using schema_base::testing::to_hex;

// The reference route's bytes, or its error's display text.
std::string by_tree(const schema_base::Bytes& input) {
    schema_base::CborReader r(input);
    schema_base::CborValue v;
    if (!schema_base::read_value_tree(r, v, true)) return r.take_error().display();
    const auto bytes = schema_base::encode_value(v);
    return bytes ? to_hex(*bytes) + " | " + std::to_string(r.position()) : bytes.error().display();
}

std::string in_one_pass(const schema_base::Bytes& input) {
    schema_base::CborReader r(input);
    schema_base::Bytes out;
    if (!read_sorted_item(r, out)) return r.take_error().display();
    return to_hex(out) + " | " + std::to_string(r.position());
}

TEST(SortedItem, MatchesTheValueTreeRoute) {
    struct Case {
        const char* input;
        const char* expected;  // the sorted bytes and the position after the item, or an error
    };
    const Case cases[] = {
        {"a2 61 62 01 61 61 02", "a2 61 61 02 61 62 01 | 7"},                         // sorted by key
        {"a3 61 61 01 61 61 02 61 61 03", "a1 61 61 03 | 10"},                         // the last repeat wins
        {"bf 62 61 61 01 61 62 02 01 03 20 04 41 61 05 ff",                            // kinds, then length
         "a5 01 03 20 04 41 61 05 61 62 02 62 61 61 01 | 16"},
        {"a2 61 78 a2 61 62 f7 61 61 c1 f6 61 78 9f 01 ff", "a1 61 78 81 01 | 16"},    // outer repeat wins
        {"c1 a1 61 6b c2 9f 7f 61 61 61 62 ff 5f 41 01 ff ff", "a1 61 6b 82 62 61 62 41 01 | 17"},
        {"a2 18 18 f5 17 f4", "a2 17 f4 18 18 f5 | 6"},
        {"a2 fb 3f f0 00 00 00 00 00 00 00 f9 3c 00 01", "a1 f9 3c 00 01 | 15"},      // equal float keys
        {"a2 82 01 02 00 81 05 01", "a2 81 05 01 82 01 02 00 | 8"},                    // smaller array first
        {"a1 61 61", "EOF while parsing a value at offset 3"},
        {"bf 61 61", "EOF while parsing a value at offset 3"},
        {"9f 01", "EOF while parsing an array at offset 2"},
        {"a1 61 61 ff", "unexpected code at offset 4"},
        {"a1 61 61 fc", "unassigned type at offset 4"},
        {"62 c3 28", "invalid UTF-8 at offset 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto input = hex(c.input);
        EXPECT_EQ(in_one_pass(input), c.expected);
        EXPECT_EQ(in_one_pass(input), by_tree(input));
    }

    // The depth budget: 127 nested levels read, 128 fail at the same place.
    for (const int levels : {127, 128}) {
        std::string deep;
        for (int i = 0; i < levels - 1; ++i) deep += "a1 00 ";
        deep += "80";
        const auto input = hex(deep);
        EXPECT_EQ(in_one_pass(input), by_tree(input)) << levels;
    }
}

// Maps of more entries than the small-map sort takes, and maps whose head shrinks when
// repeats are dropped (25 entries, two of them repeats, keep 23: "b8 19" becomes "b7").
TEST(SortedItem, LargeMapsMatchTheValueTreeRoute) {
    const auto map_of = [](int entries, int distinct, bool indefinite) {
        std::string out = indefinite ? "bf" : entries < 24 ? to_hex({static_cast<std::uint8_t>(0xa0 + entries)})
                                                           : "b8 " + to_hex({static_cast<std::uint8_t>(entries)});
        for (int i = entries - 1; i >= 0; --i) {
            out += " 18 " + to_hex({static_cast<std::uint8_t>(0x20 + i % distinct)});
            out += " 9f " + to_hex({static_cast<std::uint8_t>(i % 24)}) + " ff";
        }
        return indefinite ? out + " ff" : out;
    };
    const std::string cases[] = {map_of(40, 40, false), map_of(40, 33, false), map_of(40, 33, true),
                                 map_of(25, 23, false), map_of(25, 25, true)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        const auto input = hex(c);
        EXPECT_EQ(in_one_pass(input), by_tree(input));
    }
    EXPECT_EQ(in_one_pass(hex(map_of(25, 23, false))).substr(0, 2), "b7");
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
