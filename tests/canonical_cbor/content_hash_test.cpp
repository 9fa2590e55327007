/*
 * Checks that the content hash of a record depends on its meaning and not on how it was filled in.
 * A sample record is described to the codec once; the tests then turn it into canonical bytes or a
 * hash under the different profiles and compare results, lengths and errors. The last test skips
 * the record and builds a value tree by hand, to pin the bytes and their BLAKE3 digest.
 */
#include "canonical_cbor/content_hash.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <map>
#include <optional>

#include "schema_base/record_codec.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::canonical_cbor::testing {

// A stored-record shape: optionals, a text map, a float and bytes.
struct Profile {
    std::string user_id{};
    // Absent and empty differ: nullopt vanishes from the canonical bytes, while "" stays as an
    // entry and changes the hash.
    std::optional<std::string> note{};
    std::map<std::string, std::string> headers{};
    double weight = 0;
    std::vector<std::uint8_t> blob{};
    std::int64_t created_at_ms = 0;
    bool operator==(const Profile&) const = default;
};
MORVANE_CBOR_DECLARE(Profile);
// The names given here become the map keys, and their order decides which of several bad fields is
// reported. Without byte_string the empty blob would not be written as 40, the empty byte string
// the golden bytes below expect.
MORVANE_CBOR_DEFINE(Profile, record<Profile>("Profile",
    field("user_id", &Profile::user_id),
    field("note", &Profile::note),
    field("headers", &Profile::headers),
    field("weight", &Profile::weight),
    field("blob", &Profile::blob).byte_string(),
    field("created_at_ms", &Profile::created_at_ms)));

namespace {

using schema_base::testing::hex;
using schema_base::testing::to_hex;

// Pads each byte to two digits, so 0a does not shrink to a and the text lines up with the expected
// digest.
std::string digest_hex(const native_common::Blake3Digest& d) {
    std::string out;
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
}

TEST(ContentHash, AbsentOptionalsLeaveNoTraceAndDefaultsDo) {
    Profile p{.user_id = "u"};
    const auto bytes = to_canonical_cbor_content_versioned(p, CanonicalProfile::Content);
    ASSERT_TRUE(bytes);
    // The map of the non-null fields alone, keys in canonical order.
    EXPECT_EQ(to_hex(*bytes), to_hex(hex("a5 64 62 6c 6f 62 40 66 77 65 69 67 68 74 f9 00 00 67 68 65 61 64 65 72 73 a0"
                                         " 67 75 73 65 72 5f 69 64 61 75 6d 63 72 65 61 74 65 64 5f 61 74 5f 6d 73 00")));
    Profile with_note = p;
    with_note.note = "";
    EXPECT_NE(canonical_content_hash(with_note), canonical_content_hash(p));
}

TEST(ContentHash, IgnoresOrderAndNormalisesFloats) {
    Profile a{.user_id = "u", .headers = {{"b", "2"}, {"a", "1"}}, .weight = -0.0};
    Profile b{.user_id = "u", .headers = {{"a", "1"}, {"b", "2"}}, .weight = 0.0};
    EXPECT_EQ(canonical_content_hash(a), canonical_content_hash(b));
    // The equality above would also hold if both hashes failed with the same error, so success is
    // asserted separately.
    const auto h = canonical_content_hash(a);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->hash_type, 1);
    EXPECT_EQ(h->bytes_data.size(), 32u);

    a.weight = 1.5;
    b.weight = 1.5;
    b.blob = {1, 2};
    // Both fields differ between the profiles: Text writes the weight as "1.5" and the blob as
    // base64, Content as a half float and a byte string.
    const auto text = to_canonical_cbor_content_versioned(b, CanonicalProfile::Text);
    const auto content = to_canonical_cbor_content_versioned(b, CanonicalProfile::Content);
    ASSERT_TRUE(text && content);
    EXPECT_NE(*text, *content);
    // Strict refuses the blob as well, and blob sorts before weight in canonical order, so the
    // message shows which order was followed.
    const auto strict = hash_content_versioned(b, CanonicalProfile::Strict);
    ASSERT_FALSE(strict);
    // Fields are checked in the record's own order: the float comes before the bytes.
    EXPECT_EQ(strict.error().message, "floats are not allowed in canonical objects (got 1.5)");
}

TEST(ContentHash, TextThatIsNotUtf8IsAnErrorNotAStop) {
    struct Case {
        const char* what;
        Profile record;
    };
    // Each case starts from a default record and spoils one place, so the error can come from
    // nowhere else.
    const auto with = [](auto change) {
        Profile p;
        change(p);
        return p;
    };
    const Case cases[] = {
        {"field", with([](Profile& p) { p.user_id = "a\xff"; })},
        {"optional field", with([](Profile& p) { p.note = "\xc3"; })},
        {"map key", with([](Profile& p) { p.headers = {{"\xed\xa0\x80", "v"}}; })},
        {"map value", with([](Profile& p) { p.headers = {{"k", "\xc0\xaf"}}; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hash = canonical_content_hash(c.record);
        ASSERT_FALSE(hash);
        EXPECT_EQ(hash.error().diagnostic(), "Cbor(\"invalid UTF-8\")");
        // The short entry point must fail just as the versioned one does under the Content
        // profile.
        EXPECT_EQ(hash.error(), hash_content_versioned(c.record, CanonicalProfile::Content).error());
    }
}

TEST(ContentHash, DefaultPodConfigShapeHasTheKnownDigest) {
    // The default user pod configuration as its value tree: seven present fields and
    // several absent optionals written as null, which the canonical form drops.
    using V = schema_base::CborValue;
    std::vector<schema_base::CborEntry> entries;
    for (const char* key : {"user_id", "config_name", "secret_scope"}) entries.push_back({V::text(key), V::text("")});
    entries.push_back({V::text("repo_set"), V::array({})});
    entries.push_back({V::text("created_at_ms"), V::integer(0)});
    entries.push_back({V::text("updated_at_ms"), V::integer(0)});
    entries.push_back({V::text("model_defaults"), V::map({})});
    // Had these nulls been kept, the map head, the size and the digest below would all change.
    for (const char* key : {"runtime_policy", "tool_policy", "sidecar_profile"}) entries.push_back({V::text(key), V::null()});
    auto canonical = canonicalize(V::map(std::move(entries)), CanonicalProfile::Content);
    ASSERT_TRUE(canonical);
    const auto bytes = canonical_cbor::encode_value(*canonical);
    ASSERT_TRUE(bytes);
    // One byte of map head plus entries of 9, 13, 14, 10, 15, 15 and 16 bytes; user_id, for one,
    // is a head, 7 letters and an empty text.
    EXPECT_EQ(bytes->size(), 93u);
    EXPECT_EQ(digest_hex(native_common::blake3(*bytes)),
              "d7bfa5e9aad2df2d4c2f4cd73a3cd3a77d97dd7f0233a5825330e18a5c6450f9");
}

}  // namespace
}  // namespace morvane::canonical_cbor::testing
