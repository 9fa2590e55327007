/*
 * Checks how a CBOR value tree is brought into canonical form, written as bytes and described in
 * errors. Small helpers build the trees; a table runs each through canonicalize under one profile
 * and then either compares the error or passes the result to encode_value and compares the bytes.
 * Separate tests cover the nesting limit, the encoder on trees that were not canonicalized first,
 * and the exact wording of diagnostics and decimal numbers.
 */
#include "canonical_cbor/canonical.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "schema_base/support/hex.hpp"

namespace morvane::canonical_cbor {
namespace {

using schema_base::testing::hex;
using schema_base::testing::to_hex;

CborValue text(const char* s) { return CborValue::text(s); }
CborValue map(std::vector<CborEntry> entries) { return CborValue::map(std::move(entries)); }
CborValue arr(std::vector<CborValue> items) { return CborValue::array(std::move(items)); }
// Takes a std::string so that a case can hold a zero byte: std::string("\x00\x01", 2) keeps both
// bytes, where a bare literal would end at the first.
CborValue bytes(std::string b) { return CborValue::bytes(std::move(b)); }
CborValue num(double f) { return CborValue::floating(f); }
// A quiet NaN with the sign bit and extra payload bits set, built from its bits so that
// canonicalization has something to strip: the result must be the plain f9 7e 00 or the text NaN.
CborValue nan_with_sign() { return CborValue::floating(std::bit_cast<double>(0xFFF8000000000123ULL)); }

// A non-empty error means that canonicalize must fail with that message. With no error and null
// bytes, only the order of the two keys is checked.
struct CanonicalCase {
    const char* what;
    CborValue input;
    CanonicalProfile profile;
    const char* bytes;  // canonical encoding, or nullptr when it fails
    std::string error = {};
};

TEST(Canonicalize, FollowsTheMapBytesAndFloatRules) {
    const auto P = CanonicalProfile::Content;
    const auto T = CanonicalProfile::Text;
    const auto S = CanonicalProfile::Strict;
    // The lengths straddle the point where a text head grows from one byte (77) to two (78 18).
    // The letters pull the other way, so sorting by letters alone would put the 24-byte key first.
    const std::string k23(23, 'z'), k24(24, 'a');
    // Sorting by encoded bytes gives a, b, aa (61 61, 61 62, 62 61 61), not the dictionary order
    // a, aa, b. Null entries are dropped from maps but still count as duplicates. A refused value
    // wins over a repeated key in the same map, which fixes the error reported when both are
    // present.
    const CanonicalCase cases[] = {
        {"empty map stays", map({}), P, "a0"},
        {"all-null map empties", map({{text("a"), CborValue::null()}, {text("b"), CborValue::null()}}), P, "a0"},
        {"array of nulls keeps them", arr({CborValue::null(), CborValue::null()}), P, "82 f6 f6"},
        {"keys sorted by encoded bytes",
         map({{text("b"), CborValue::integer(1)}, {text("a"), CborValue::integer(2)}, {text("aa"), CborValue::integer(3)}}),
         P, "a3 61 61 02 61 62 01 62 61 61 03"},
        {"shorter key first whatever its letters",
         map({{CborValue::text(k24), CborValue::integer(1)}, {CborValue::text(k23), CborValue::integer(2)}}), P,
         nullptr},
        {"duplicate key with null values", map({{text("x"), CborValue::null()}, {text("x"), CborValue::null()}}), P,
         nullptr, R"(duplicate map key in canonical object: Text("x"))"},
        {"bad value reported before a duplicate",
         map({{text("a"), CborValue::tag(1, CborValue::integer(0))}, {text("x"), CborValue::integer(1)},
              {text("x"), CborValue::integer(2)}}),
         P, nullptr, "tags are not allowed in canonical object"},
        {"integer key refused", map({{CborValue::integer(1), CborValue::integer(1)}}), T, nullptr,
         "canonical map keys must be text (got Integer(1))"},
        {"tag deep in an array", arr({arr({CborValue::tag(0, text("x"))})}), S, nullptr,
         "tags are not allowed in canonical object"},
        {"text: bytes as base64", bytes(std::string("\x00\x01", 2)), T, "64 41 41 45 3d"},
        {"text: negative zero", num(-0.0), T, "61 30"},
        {"text: signed NaN", nan_with_sign(), T, "63 4e 61 4e"},
        {"text: negative infinity", num(-std::numeric_limits<double>::infinity()), T,
         "69 2d 49 6e 66 69 6e 69 74 79"},
        {"text: decimal form", num(2.5), T, "63 32 2e 35"},
        {"content: negative zero", num(-0.0), P, "f9 00 00"},
        {"content: NaN payload", nan_with_sign(), P, "f9 7e 00"},
        {"content: bytes pass", bytes("\x01"), P, "41 01"},
        {"strict: negative zero", num(-0.0), S, nullptr, "floats are not allowed in canonical objects (got -0)"},
        {"strict: whole float", num(1.0), S, nullptr, "floats are not allowed in canonical objects (got 1)"},
        {"strict: empty bytes", bytes(""), S, nullptr,
         "byte strings are not allowed in canonical objects; carry binary material as base64 text"},
        {"any other profile byte is content", num(-0.0), static_cast<CanonicalProfile>(9), "f9 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = canonicalize(c.input, c.profile);
        // Failures are settled first, because their null bytes would otherwise lead to the order
        // check below.
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
            EXPECT_EQ(result.error().kind, Error::Kind::Cbor);
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        if (c.bytes == nullptr) {
            // Order check only: the 23-byte key comes first.
            ASSERT_EQ(result->entries.size(), 2u);
            EXPECT_EQ(result->entries[0].key.str.size(), 23u);
            continue;
        }
        const auto encoded = canonical_cbor::encode_value(*result);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(to_hex(*encoded), to_hex(hex(c.bytes)));
    }
}

TEST(Canonicalize, RefusesHostileNestingInsteadOfExhaustingTheStack) {
    // Deep enough to pass the limit, shallow enough for the value's own destructor.
    CborValue deep = CborValue::integer(0);
    for (std::size_t i = 0; i < MAX_CANONICAL_DEPTH * 4; ++i) {
        CborValue outer = CborValue::array({});
        // The inner value is moved in after the array is made; an initializer list would copy it,
        // and with it the whole tree built so far, at every level.
        outer.items.push_back(std::move(deep));
        deep = std::move(outer);
    }
    const auto result = canonicalize(std::move(deep), CanonicalProfile::Content);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "canonical object nested too deeply");
}

TEST(EncodeValue, WritesShortestHeadsAndFloats) {
    // A float takes the narrowest width that holds it exactly: 1.5 fits a half (f9), 100000.0 is
    // past the largest half, 65504, but exact as a single (fa), and 0.1 needs a double (fb).
    const std::pair<CborValue, const char*> cases[] = {
        {map({{text("a"), CborValue::integer(1)}}), "a1 61 61 01"},
        {CborValue::integer(-1), "20"},
        {CborValue::integer(24), "18 18"},
        {CborValue::integer(256), "19 01 00"},
        {num(0.0), "f9 00 00"},
        {num(1.5), "f9 3e 00"},
        {num(std::numeric_limits<double>::infinity()), "f9 7c 00"},
        {num(100000.0), "fa 47 c3 50 00"},
        {num(0.1), "fb 3f b9 99 99 99 99 99 9a"},
    };
    for (const auto& [value, golden] : cases) {
        const auto encoded = canonical_cbor::encode_value(value);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(to_hex(*encoded), to_hex(hex(golden)));
    }
}

TEST(ErrorForms, DiagnosticAndDecimalTexts) {
    EXPECT_EQ(Error::cbor("x \"y\"").diagnostic(), R"(Cbor("x \"y\""))");
    // The last two members are the expected and the actual length; this kind prints them and
    // leaves out the message.
    EXPECT_EQ((Error{Error::Kind::InvalidLength, "", 32, 31}).diagnostic(), "InvalidLength { expected: 32, got: 31 }");
    // Whole numbers get no fraction, and large or small ones are written out in digits, never with
    // an exponent.
    const std::pair<double, const char*> decimals[] = {{1.0, "1"}, {0.1, "0.1"}, {2.5, "2.5"},
                                                       {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}};
    for (const auto& [v, s] : decimals) EXPECT_EQ(decimal_text(v), s);
    EXPECT_EQ(diagnostic(CborValue::integer(-5)), "Integer(-5)");
    // The raw string holds a backslash and an n, so the line feed must come out escaped.
    EXPECT_EQ(diagnostic(text("a\nb")), R"(Text("a\nb"))");
}

}  // namespace
}  // namespace morvane::canonical_cbor
