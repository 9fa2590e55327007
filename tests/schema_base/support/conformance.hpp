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
// canonical form written straight from the value equals the one through its bytes; every
// input read here reads alike on the fast and the reference reading.
//
// A union whose variants all carry a payload gets one row too: one sample per variant, in
// index order, with its wire name and its payload's expected text.
//
//   check_union_conformance<Price>({{Price{Bucket{}}, "Bucket", "struct Bucket"}, ...});

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_base/support/canonical_routes.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/reading_routes.hpp"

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

// `from_cbor`, with the reference reading held to the same result.
template <class T>
CodecResult<T> read_both_ways(const Bytes& input) {
    check_reading_routes<T>(input);
    return from_cbor<T>(input);
}

template <class T>
void check_conformance(const ConformanceCase<T>& c) {
    SCOPED_TRACE(c.expected);
    const auto bytes = to_cbor(c.value);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    const auto back = read_both_ways<T>(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == c.value) << "round trip changed the value";
    const auto again = to_cbor(*back);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(to_hex(*again), to_hex(*bytes)) << "writing the read value gave other bytes";

    const auto entries = map_entries(*bytes);
    ASSERT_EQ(entries.size(), c.fields) << "the case value must write every field";

    // Empty map and empty array.
    for (const char* empty : {"a0", "80", "bf ff", "9f ff"}) {
        const auto r = read_both_ways<T>(hex(empty));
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
        const auto r = read_both_ways<T>(input);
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
            const auto r = read_both_ways<T>(concat({head_bytes(5, 2), key, value, second_key, value}));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "duplicate field `" + name + "`");
        }
    }

    {
        const auto r = read_both_ways<T>(hex("f5"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid type: boolean `true`, expected " + c.expected);
    }

    // Array form: the values in declaration order read like the map; one more fails.
    {
        Bytes array = head_bytes(4, entries.size());
        for (const auto& [k, v] : entries) array = concat({array, v});
        const auto r = read_both_ways<T>(array);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(*r == c.value);

        Bytes longer = head_bytes(4, entries.size() + 1);
        for (const auto& [k, v] : entries) longer = concat({longer, v});
        const std::size_t surplus_at = longer.size();
        longer = concat({longer, hex("00")});
        const auto too_long = read_both_ways<T>(longer);
        ASSERT_FALSE(too_long.has_value());
        EXPECT_EQ(too_long.error().display(), "trailing data at offset " + std::to_string(surplus_at));
    }

    check_canonical_routes(c.value);
}

template <class U>
struct UnionVariantCase {
    U sample;              // holds the variant
    std::string name;      // its wire name
    std::string expected;  // its payload's expected text, "struct Bucket"
};

// Checked per variant: the sample writes {name: payload} and reads back from that map,
// from [name, payload] (definite and indefinite) and with its index as the key; the bare
// name and index fail as a unit variant, [name] as too short, a null payload against the
// payload's text; then the index past the last variant and a name in another letter case.
template <class U>
void check_union_conformance(const std::vector<UnionVariantCase<U>>& variants) {
    const std::size_t n = variants.size();
    std::string names = n > 2 ? "one of " : "";
    for (std::size_t i = 0; i < n; ++i) {
        names += (i == 0 ? "" : n == 2 ? " or " : ", ") + ("`" + variants[i].name + "`");
    }
    const auto text = [](const std::string& s) { return hex(text_hex(s)); };
    const auto fails = [](const Bytes& input, const std::string& error) {
        const auto r = read_both_ways<U>(input);
        ASSERT_FALSE(r.has_value()) << "read although it should fail with: " << error;
        EXPECT_EQ(r.error().display(), error);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = variants[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.sample.index(), i) << "one sample per variant, in index order";
        const auto bytes = to_cbor(c.sample);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
        const Bytes head = concat({hex("a1"), text(c.name)});
        ASSERT_GT(bytes->size(), head.size());
        ASSERT_EQ(to_hex(Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(head.size()))), to_hex(head));
        const Bytes payload(bytes->begin() + static_cast<std::ptrdiff_t>(head.size()), bytes->end());
        const Bytes index = head_bytes(0, i);

        for (const Bytes& form : {*bytes, concat({hex("82"), text(c.name), payload}),
                                  concat({hex("9f"), text(c.name), payload, hex("ff")}),
                                  concat({hex("a1"), index, payload})}) {
            const auto r = read_both_ways<U>(form);
            ASSERT_TRUE(r.has_value()) << to_hex(form) << ": " << r.error().display();
            EXPECT_TRUE(*r == c.sample) << to_hex(form) << " read another value";
        }
        fails(text(c.name), "invalid type: unit variant, expected newtype variant");
        fails(index, "invalid type: unit variant, expected newtype variant");
        const Bytes short_form = concat({hex("81"), text(c.name)});
        fails(short_form, "array too short at offset " + std::to_string(short_form.size()));
        fails(concat({head, hex("f6")}), "invalid type: null, expected " + c.expected);

        std::string other_case = c.name;
        other_case[0] = static_cast<char>(std::islower(static_cast<unsigned char>(other_case[0]))
                                              ? std::toupper(static_cast<unsigned char>(other_case[0]))
                                              : std::tolower(static_cast<unsigned char>(other_case[0])));
        fails(concat({hex("a1"), text(other_case), payload}),
              "unknown variant `" + other_case + "`, expected " + names);
    }
    fails(concat({hex("a1"), head_bytes(0, n), hex("a0")}),
          "invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " + std::to_string(n));
}

}  // namespace morvane::schema_base::testing
