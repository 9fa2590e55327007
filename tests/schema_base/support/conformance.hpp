#pragma once
// Generic conformance checks for a declared record type. A record issue adds one row per
// record; the row holds a value that writes every field (so its map has `fields`
// entries in declaration order) and the record's expected text.
//
//   check_conformance(ConformanceCase<Token>{"struct Token", Token{"ETH", 18}, 2});
//
// Checked: the value round-trips to the same bytes; the empty map and empty array read
// as the default record (or fail as a required record must); a key naming no field is
// skipped (or refused by a strict record); a repeated key, by name and by index, fails
// "duplicate field"; a boolean where the record belongs fails with the expected text;
// the array form reads like the map and one surplus element fails "trailing data"; the
// canonical form written straight from the value equals the one through its bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_base/support/canonical_routes.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::schema_base::testing {

template <class T>
struct ConformanceCase {
    std::string expected;   // "struct Token"
    T value;                // writes every one of its fields
    std::size_t fields = 0;
    bool strict = false;    // refuses keys that name no field
    bool defaulted = true;  // missing fields take their defaults
    // Without a record-level default but every member optional: a map may leave any
    // member out, an array may not.
    bool all_optional = false;
};

// The top-level map of `bytes` split into its entries: (key bytes, value bytes).
std::vector<std::pair<Bytes, Bytes>> map_entries(const Bytes& bytes);
Bytes head_bytes(std::uint8_t major, std::uint64_t arg);
Bytes concat(std::initializer_list<Bytes> parts);
std::string from_cbor_key_name(const Bytes& key);

template <class T>
void check_conformance(const ConformanceCase<T>& c) {
    SCOPED_TRACE(c.expected);
    const auto bytes = to_cbor(c.value);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    const auto back = from_cbor<T>(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == c.value) << "round trip changed the value";
    const auto again = to_cbor(*back);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(to_hex(*again), to_hex(*bytes)) << "writing the read value gave other bytes";

    const auto entries = map_entries(*bytes);
    ASSERT_EQ(entries.size(), c.fields) << "the case value must write every field";

    // Empty map and empty array.
    for (const char* empty : {"a0", "80", "bf ff", "9f ff"}) {
        const auto r = from_cbor<T>(hex(empty));
        const bool is_map = empty[0] != '8' && empty[0] != '9';
        if (c.defaulted || (c.all_optional && is_map)) {
            ASSERT_TRUE(r.has_value()) << empty << ": " << r.error().display();
            EXPECT_TRUE(*r == T{}) << empty << " is not the default record";
        } else {
            EXPECT_FALSE(r.has_value()) << empty << " read without its required fields";
        }
    }

    // A key that names no field, holding a nested value.
    {
        Bytes input = head_bytes(5, entries.size() + 1);
        for (const auto& [k, v] : entries) input = concat({input, k, v});
        input = concat({input, hex("6d 6e 6f 5f 73 75 63 68 5f 66 69 65 6c 64"), hex("82 a1 61 78 80 c1 f6")});
        const auto r = from_cbor<T>(input);
        if (c.strict) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().display().starts_with("unknown field `no_such_field`, expected "))
                << r.error().display();
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_TRUE(*r == c.value);
        }
    }

    if (!entries.empty()) {
        const auto& [key, value] = entries.front();
        const auto name = from_cbor_key_name(key);
        for (const Bytes& second_key : {key, hex("00")}) {
            const auto r = from_cbor<T>(concat({head_bytes(5, 2), key, value, second_key, value}));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "duplicate field `" + name + "`");
        }
    }

    {
        const auto r = from_cbor<T>(hex("f5"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid type: boolean `true`, expected " + c.expected);
    }

    // Array form: the values in declaration order read like the map; one more fails.
    {
        Bytes array = head_bytes(4, entries.size());
        for (const auto& [k, v] : entries) array = concat({array, v});
        const auto r = from_cbor<T>(array);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(*r == c.value);

        Bytes longer = head_bytes(4, entries.size() + 1);
        for (const auto& [k, v] : entries) longer = concat({longer, v});
        const std::size_t surplus_at = longer.size();
        longer = concat({longer, hex("00")});
        const auto too_long = from_cbor<T>(longer);
        ASSERT_FALSE(too_long.has_value());
        EXPECT_EQ(too_long.error().display(), "trailing data at offset " + std::to_string(surplus_at));
    }

    check_canonical_routes(c.value);
}

}  // namespace morvane::schema_base::testing
