// The base crypto records, public keys and times: their golden encodings, one
// conformance row each, and the reading rules that are their own.

#include <gtest/gtest.h>

#include "schema_base/base/crypto.hpp"
#include "schema_base/base/metadata.hpp"
#include "schema_base/codec_roots.hpp"
#include "schema_base/support/conformance.hpp"
#include "schema_base/support/golden.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::schema_base::testing {
namespace {

// The number closing each row is the record's field count, the same count its encoded map head
// carries in the golden test: 2 for Hash (a2), 4 for TimeData (a4). The string is the type name
// that error texts put after "expected", so a record that gains a field or changes its name needs
// its row changed too.
TEST(BaseRecords, ConformToTheSharedRules) {
    const Hash h{{1, 2}, 1};
    check_conformance(ConformanceCase<Hash>{"struct Hash", h, 2});
    check_conformance(ConformanceCase<HashStageInfo>{"struct HashStageInfo", HashStageInfo{h, h, h, h, h}, 5});
    check_conformance(ConformanceCase<PublicKey>{"struct PublicKey", PublicKey{{1}, -3, {2}}, 3});
    check_conformance(ConformanceCase<TimeData>{"struct TimeData", TimeData{1700000000, 500, 2, 1}, 4});
    check_conformance(ConformanceCase<RsvSignature>{"struct RsvSignature", RsvSignature{{1}, {2}, 27}, 3});
    check_conformance(ConformanceCase<Signature>{"struct Signature", Signature{{1}, 2, RsvSignature{}}, 3});
    check_conformance(
        ConformanceCase<SignatureProof>{"struct SignatureProof", SignatureProof{Signature{}, PublicKey{}}, 2});
    check_conformance(ConformanceCase<MerkleProof>{"struct MerkleProof", MerkleProof{h, h, {h}}, 3});
    check_conformance(ConformanceCase<Proof>{"struct Proof", Proof{{SignatureProof{}}, {MerkleProof{}}, {{1}}, h}, 4});
}

TEST(BaseRecords, GoldenEncodings) {
    // Both sides go through to_hex, so the expected literal may group its bytes freely. Here a2
    // opens a map of two entries, 6a a ten-byte key, 82 01 02 the hash bytes as an array of
    // integers, 69 a nine-byte key, and 00 is the type.
    EXPECT_EQ(written(Hash{{1, 2}, 0}), to_hex(hex("a2 6a 62797465735f64617461 82 01 02 69 686173685f74797065 00")));
    EXPECT_EQ(Hash({{1, 2}, 0}).hex(), "a26a62797465735f6461746182010269686173685f7479706500");
    EXPECT_EQ(Hash{}.hex(), "a26a62797465735f646174618069686173685f7479706500");
    // Only the length of the prefix is used, to cut the text just before the value of hash_type.
    // Its 23 bytes make 68 characters, so what remains is a space and 20, the encoding of -1.
    EXPECT_EQ(written(Hash{{}, -1}).substr(to_hex(hex("a2 6a 62797465735f64617461 80 69 686173685f74797065")).size()),
              " 20");
    // An absent optional keeps its entry with null (f6), so the head stays a4. 1700000000 is
    // 6553f100 and needs the four-byte form 1a; 500 is 01f4 and needs the two-byte form 19.
    EXPECT_EQ(written(TimeData{1700000000, 500, std::nullopt, 0}),
              to_hex(hex("a4 6c 7365636f6e64735f756e6978 1a 65 53 f1 00 65 6e616e6f73 19 01 f4"
                         " 71 6c6f676963616c5f74696d655f74797065 f6 69 74696d655f74797065 00")));
    EXPECT_EQ(written(PublicKey{{1, 2}, 0, {}}),
              to_hex(hex("a3 6b 62797465735f76616c7565 82 01 02 68 6b65795f74797065 00 68 6175785f64617461 80")));
    EXPECT_EQ(written(RsvSignature{{}, {0xFF}, 27}), to_hex(hex("a3 61 72 80 61 73 81 18 ff 61 76 18 1b")));
    // The default v is null rather than 0, which keeps an absent v apart from a zero one.
    EXPECT_EQ(written(RsvSignature{}), to_hex(hex("a3 61 72 80 61 73 80 61 76 f6")));
    EXPECT_EQ(written(Signature{{1, 2}, -1, std::nullopt}),
              to_hex(hex("a3 6a 62797465735f64617461 82 01 02 6e 7369676e61747572655f74797065 20 63 727376 f6")));
    EXPECT_EQ(written(SignatureProof{}), to_hex(hex("a2 69 7369676e6174757265 f6 6a 7075626c69635f6b6579 f6")));
    EXPECT_EQ(written(Proof{}), to_hex(hex("a4 69 7369676e6174757265 80 66 6d65726b6c65 80"
                                           " 6b 706f775f636f756e746572 80 6a 70726f6f665f68617368 f6")));
    EXPECT_EQ(written(MerkleProof{}), to_hex(hex("a3 6b 6d65726b6c655f68617368 f6 69 6c6561665f68617368 f6"
                                                 " 6b 6e6f64655f686173686573 80")));
    Proof pow;
    pow.pow_counter = {{1, 2}, {}, {200}};
    // The search covers just the value of pow_counter: three vectors, the empty one kept as 80 so
    // the others hold their positions, and 200 written as 18 c8.
    EXPECT_NE(written(pow).find(to_hex(hex("83 82 01 02 80 81 18 c8"))), std::string::npos);
}

TEST(BaseRecords, ReadingRulesOfTheirOwn) {
    struct Case {
        const char* what;
        std::string error;
        std::string expected;
    };
    // Several rows use a field's index as its key, 00 being the first field. The range rows use
    // the first value past each type: 2^32 for u32 and 2^31 for i32. In the rsv row the name and
    // index 2 mean one field, and the null already counts as its first reading. Offset 5 in the
    // array row is the head plus the four elements that Proof takes.
    const Case cases[] = {
        {"hash bytes as a byte string", read_error<HashStageInfo>("a1 6b 7374727563745f68617368 a1 6a 62797465735f64617461 42 01 02"),
         "invalid type: byte array, expected a sequence"},
        {"hash byte above 255", read_error<HashStageInfo>("a1 00 a1 00 81 19 01 00"),
         "invalid value: integer `256`, expected u8"},
        {"undefined is not an absent hash", read_error<HashStageInfo>("a1 00 f7"),
         "invalid type: null, expected struct Hash"},
        {"v above u32", read_error<Signature>("a1 63 727376 a1 61 76 1b 00 00 00 01 00 00 00 00"),
         "invalid value: integer `4294967296`, expected u32"},
        {"signature_type above i32", read_error<Signature>("a1 01 1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"rsv twice, first null", read_error<Signature>("a2 63 727376 f6 02 f6"), "duplicate field `rsv`"},
        {"signature list with null", read_error<Proof>("a1 69 7369676e6174757265 f6"),
         "invalid type: null, expected a sequence"},
        {"pow_counter element as bytes", read_error<Proof>("a1 02 81 41 01"),
         "invalid type: byte array, expected a sequence"},
        {"signature by name and index", read_error<Proof>("a2 69 7369676e6174757265 80 00 80"),
         "duplicate field `signature`"},
        {"five-element proof array", read_error<Proof>("85 80 80 80 f6 f6"), "trailing data at offset 5"},
        {"signature from a text", read_error<Signature>("61 61"), "invalid type: string \"a\", expected struct Signature"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;

    const auto key3 = from_cbor<Proof>(hex("a1 03 a0"));
    ASSERT_TRUE(key3);
    // The optional must hold a hash for this to match: an empty map gives a default Hash, not an
    // absent one.
    EXPECT_EQ(key3->proof_hash, Hash{});
    // MerkleProof's indices end at 2, so the same bytes that filled proof_hash above are skipped
    // here, value included.
    const auto skipped = from_cbor<MerkleProof>(hex("a1 03 a0"));
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, MerkleProof{});
    const auto by_bytes = from_cbor<Proof>(hex("a1 46 6d65726b6c65 81 a0"));
    ASSERT_TRUE(by_bytes);
    EXPECT_EQ(by_bytes->merkle.size(), 1u);
    const auto nanos = from_cbor<TimeData>(hex("a2 65 6e616e6f73 24 64 7a6f6e65 61 78"));
    ASSERT_TRUE(nanos);
    EXPECT_EQ(nanos->nanos, -5);
    const auto key_from_array = from_cbor<PublicKey>(hex("82 82 01 02 05"));
    ASSERT_TRUE(key_from_array);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*key_from_array, (PublicKey{{1, 2}, 5, {}}));
}

TEST(CodecRoots, TheBaseTableRoundTripsPublicKey) {
    // Stops the test before entry 0 is used if the table has another size.
    ASSERT_EQ(CBOR_CODEC_ROOTS.size(), 1u);
    const PublicKey key{{9, 8}, 2, {7}};
    // The entry takes the record by address, and reading below fills the record behind the
    // pointer, so both must be the type the entry is for.
    const auto bytes = CBOR_CODEC_ROOTS[0].to_cbor(&key);
    ASSERT_TRUE(bytes);
    PublicKey back;
    ASSERT_TRUE(CBOR_CODEC_ROOTS[0].from_cbor(*bytes, &back));
    EXPECT_EQ(back, key);
}

}  // namespace
}  // namespace morvane::schema_base::testing
