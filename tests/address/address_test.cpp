// Addresses: the fixed four-entry encoding, the reader's own rules (text keys only, the
// last repeated member wins, null never a default) and the two text renderings.

#include <gtest/gtest.h>

#include "address/address.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::address {
namespace {

using schema_base::from_cbor;
using schema_base::to_cbor;
using schema_base::testing::hex;
using schema_base::testing::to_hex;

// Leaves hash_type and external_network at 0, so that a case names only the bytes and the type
// code it is about.
Address bytes_of(std::vector<std::uint8_t> bytes, std::int32_t type = 0) { return Address{std::move(bytes), type, 0, 0}; }

// Each value must give exactly the golden bytes, and those bytes must read back equal to it. The
// address goes out as an array of integers (83 01 02 03), not as a byte string, and members at
// their default are written too.
TEST(Address, WritesAllFourMembersInDeclarationOrder) {
    struct Case {
        Address value;
        const char* bytes;
    };
    // The third case crosses the limit of one-byte CBOR integers, where 0 to 23 fit in the head:
    // 200 becomes 18 c8 and 24 becomes 18 18. A negative n is carried as -1 - n, so -1 is 20 and
    // -25 carries 24, giving 38 18.
    const Case cases[] = {
        {Address{}, "a4 67 61646472657373 80 6c 616464726573735f74797065 00 69 686173685f74797065 00"
                    " 70 65787465726e616c5f6e6574776f726b 00"},
        {bytes_of({1, 2, 3}, 1), "a4 67 61646472657373 83 01 02 03 6c 616464726573735f74797065 01"
                                 " 69 686173685f74797065 00 70 65787465726e616c5f6e6574776f726b 00"},
        {Address{{200}, -1, 24, -25}, "a4 67 61646472657373 81 18 c8 6c 616464726573735f74797065 20"
                                      " 69 686173685f74797065 18 18 70 65787465726e616c5f6e6574776f726b 38 18"},
    };
    for (const auto& c : cases) {
        const auto bytes = to_cbor(c.value);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(to_hex(*bytes), to_hex(hex(c.bytes)));
        const auto back = from_cbor<Address>(*bytes);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, c.value);
    }
    // One byte of map head, then entries of 9, 14, 11 and 18 bytes. The unchecked dereference
    // relies on the first case above, which asserts that this same value encodes.
    EXPECT_EQ(to_cbor(Address{})->size(), 53u);
}

TEST(Address, ReadsByItsOwnRules) {
    struct Case {
        const char* what;
        const char* input;
        Address expected;
    };
    // In the array form, position stands for the name: 84 80 01 02 03 fills address, address_type,
    // hash_type and external_network in that order. The unknown key holds {"a": [1, 2]}, and the
    // reader must step over all of it, or the address_type 5 behind it would be misread.
    const Case cases[] = {
        {"a repeated member takes the last value", "a2 67 61646472657373 82 01 02 67 61646472657373 81 03",
         bytes_of({3})},
        {"a repeated code takes the last value", "a2 69 686173685f74797065 01 69 686173685f74797065 02",
         Address{{}, 0, 2, 0}},
        {"an unknown key is skipped with a nested value", "a2 67 6e6574776f726b a1 61 61 82 01 02 6c 616464726573735f74797065 05",
         Address{{}, 5, 0, 0}},
        {"a byte-string key is read as text", "a1 49 686173685f74797065 07", Address{{}, 0, 7, 0}},
        {"an indefinite map", "bf 67 61646472657373 9f 01 ff ff", bytes_of({1})},
        {"a short array leaves the rest at their defaults", "82 82 01 02 01", bytes_of({1, 2}, 1)},
        {"a full array", "84 80 01 02 03", Address{{}, 1, 2, 3}},
        {"an empty array", "80", Address{}},
        {"an empty map", "a0", Address{}},
        {"a tag in front", "c1 80", Address{}},
        {"letter case matters", "a1 67 41646472657373 81 01", Address{}},
    };
    for (const auto& c : cases) {
        const auto r = from_cbor<Address>(hex(c.input));
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.what;
    }
}

TEST(Address, ReadingFailures) {
    struct Case {
        const char* what;
        const char* input;
        const char* error;
    };
    // Offsets count from 0. In 85 80 00 00 00 00 the fifth element sits at offset 5; the
    // indefinite form reports 6, one past that element's byte. The unclosed map is 10 bytes long
    // and fails at its end. The range cases sit one past the limit: 256 for u8, 2147483648 for
    // i32.
    const Case cases[] = {
        {"an integer key", "a1 00 80", "invalid type: integer `0`, expected a string"},
        {"a key that is not UTF-8", "a1 41 ff 80", "invalid value: byte array, expected a string"},
        {"address as a byte string", "a1 67 61646472657373 42 01 02", "invalid type: byte array, expected a sequence"},
        {"address as null", "a1 67 61646472657373 f6", "invalid type: null, expected a sequence"},
        {"a byte above 255", "a1 67 61646472657373 81 19 01 00", "invalid value: integer `256`, expected u8"},
        {"a code as null", "a1 69 686173685f74797065 f6", "invalid type: null, expected i32"},
        {"a code above i32", "a1 69 686173685f74797065 1a 80 00 00 00", "invalid value: integer `2147483648`, expected i32"},
        {"null in the array form", "81 f6", "invalid type: null, expected a sequence"},
        {"a fifth element", "85 80 00 00 00 00", "trailing data at offset 5"},
        {"a fifth element, indefinite", "9f 80 00 00 00 00 ff", "trailing data at offset 6"},
        {"a byte string in place of the address", "41 01",
         "invalid type: byte array, expected an Address CBOR map or sequence"},
        {"null in place of the address", "f6", "invalid type: null, expected an Address CBOR map or sequence"},
        {"an unclosed map", "bf 67 61646472657373 80", "EOF while parsing a map at offset 10"},
    };
    for (const auto& c : cases) {
        const auto r = from_cbor<Address>(hex(c.input));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.error) << c.what;
    }
}

TEST(Address, RendersRawBytesInBase26AndExternalAddressesAsText) {
    struct Case {
        Address value;
        const char* text;
    };
    // Base 26 takes the bytes as one big-endian number with a as 0: ff is 255 = 9 * 26 + 21, so
    // "jv". Each leading zero byte adds an a of its own, or 00 00 01 and 01 would render alike.
    // Type 1 gives text; types 0, 2 and -1 give base 26.
    const Case cases[] = {
        {bytes_of({}), ""},
        {bytes_of({0x00}), "a"},
        {bytes_of({0x00, 0x00, 0x01}), "aab"},
        {bytes_of({0x19}), "z"},
        {bytes_of({0x1a}), "ba"},
        {bytes_of({0xff}), "jv"},
        {bytes_of({0x01, 0x00}), "jw"},
        {bytes_of({0x00, 0xff}), "ajv"},
        {bytes_of({0x01, 0x02, 0x03}), "dtsl"},
        {bytes_of({0x01, 0x02, 0x03}, 2), "dtsl"},
        {bytes_of({0x01, 0x02, 0x03}, -1), "dtsl"},
        {bytes_of({0xff}, 2), "jv"},
        {bytes_of({'a', 'b', 'c'}, 1), "abc"},
        {bytes_of({'a', '_', 0xc3, 0xa9}, 1), "a_\xc3\xa9"},
    };
    for (const auto& c : cases) {
        const auto text = c.value.render_string();
        ASSERT_TRUE(text) << to_hex(c.value.address);
        EXPECT_EQ(*text, c.text) << to_hex(c.value.address) << " type " << c.value.address_type;
    }
    // The type here is 0, which render_string would write in base 26; external_string_address
    // gives the text regardless.
    const auto external = bytes_of({'x', 'y'}).external_string_address();
    ASSERT_TRUE(external);
    EXPECT_EQ(*external, "xy");
}

TEST(Address, ExternalTextThatIsNotUtf8FailsWithTheDecodingError) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* detail;
    };
    // The count is the length of the longest start that could still have become a character: e2 82
    // before x gives 2, but e0 80 gives 1, since 80 after e0 would be an overlong form. Input that
    // ends inside a character is reported as incomplete instead.
    const Case cases[] = {
        {{0xff}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{'a', 0x80}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {{'a', 'b', 0xe2, 0x82}, "incomplete utf-8 byte sequence from index 2"},
        {{0xe2, 0x82, 'x'}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {{0xf0, 0x9f, 0x98, 'x'}, "invalid utf-8 sequence of 3 bytes from index 0"},
        {{0xe0, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xed, 0xa0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xc0, 0xaf}, "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        const Address address = bytes_of(c.bytes, 1);
        // With type 1, render_string takes the text route as well, so both calls must fail alike,
        // down to code and detail.
        for (const auto& result : {address.render_string(), address.external_string_address()}) {
            ASSERT_FALSE(result) << c.detail;
            EXPECT_EQ(result.error().code, 2);
            ASSERT_TRUE(result.error().message);
            EXPECT_EQ(result.error().message->text, "Unable to convert bitcoin address bytes to utf8 string");
            EXPECT_EQ(result.error().message->detail, c.detail);
        }
        EXPECT_EQ(address, bytes_of(c.bytes, 1)) << "rendering changed the address";
    }
    // Raw-byte addresses render whatever their bytes.
    EXPECT_TRUE(bytes_of({0xff}, 0).render_string());
}

}  // namespace
}  // namespace morvane::address
