// Pipeline function records: resolved function references and transform bindings (the
// library's codec root). Both always write every member; only the dataset references
// of a binding take null.

#include <gtest/gtest.h>

#include <limits>

#include "schema_base/support/conformance.hpp"
#include "schema_data_pipeline/codec_roots.hpp"
#include "schema_data_pipeline/resolved_function.hpp"
#include "schema_data_pipeline/transform_binding.hpp"
#include "schema_data_pipeline/support/binding_sample.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using primary_key::DatasetReference;
using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using schema_base::testing::hex;
using namespace testing;

// The default binding, one key and value a line.
constexpr const char* DEFAULT_BINDING =
    "b5"
    " 62 6964 60"
    " 78 18 7472616e73666f726d5f7175616c69666965645f6e616d65 60"
    " 71 7472616e73666f726d5f76657273696f6e 60"
    " 66 736f75726365 f6"
    " 66 746172676574 f6"
    " 64 6d6f6465 00"
    " 6d 63726f6e5f7363686564756c65 60"
    " 67 656e61626c6564 f4"
    " 6d 637265617465645f74735f6d73 00"
    " 6d 757064617465645f74735f6d73 00"
    " 65 636c617373 00"
    " 74 65787065637465645f696e7075745f636c617373 00"
    " 75 70726f64756365735f6f75747075745f636c617373 00"
    " 74 72657175697265735f64657465726d696e69736d f4"
    " 78 1a 72657175697265645f6e6f64655f6361706162696c6974696573 80"
    " 6f 6f766572726964655f7365745f6964 60"
    " 78 19 7472616e73666f726d5f61727469666163745f646967657374 60"
    " 6c 6d61785f617474656d707473 00"
    " 78 18 72657472795f696e697469616c5f6261636b6f66665f6d73 00"
    " 74 72657472795f6d61785f6261636b6f66665f6d73 00"
    " 75 6d61785f7374616c656e6573735f6d696e75746573 00";

// The count again equals the number of pairs in the map head: 5 gives a5 and 21 gives b5. The
// digest sample holds 0 and 0xff, the two ends of a byte's range.
TEST(FunctionRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<ResolvedFunctionRef>{
        "struct ResolvedFunctionRef", ResolvedFunctionRef{"q", {0, 0xff}, "ab", "main", "r"}, 5});
    check_conformance(ConformanceCase<TransformBinding>{"struct TransformBinding", full_binding(), 21});
}

// Full goldens cover the defaults and the digest, while the binding with extreme values is checked
// by searching for single members in its bytes.
TEST(FunctionRecords, WriteEveryMember) {
    ResolvedFunctionRef digest;
    // 0x17 is the last value that fits in a head byte and 0x18 the first that does not, so the
    // digest comes out as 00 17 18 18 18 ff. It is an array of integers, not a CBOR byte string.
    digest.artifact_sha256 = {0x00, 0x17, 0x18, 0xff};
    TransformBinding extremes;
    // The minimum is stored as -1 - n, which is 7f ff ff ff ff ff ff ff under head 3b. The maximum
    // has the same eight bytes under head 1b.
    extremes.created_ts_ms = std::numeric_limits<std::int64_t>::min();
    extremes.updated_ts_ms = std::numeric_limits<std::int64_t>::max();
    extremes.max_attempts = -1;
    extremes.required_node_capabilities = {1, -1};
    struct Case {
        const char* what;
        std::string written;
        std::string bytes;
    };
    const Case cases[] = {
        {"the empty resolved function (73 bytes)", written(ResolvedFunctionRef{}),
         "a5 6e 7175616c69666965645f6e616d65 60 6f 61727469666163745f736861323536 80"
         " 73 61727469666163745f626c616b65335f686578 60 6a 656e747279706f696e74 60 64 726f6c65 60"},
        {"digest bytes as small integers", written(digest),
         "a5 6e 7175616c69666965645f6e616d65 60 6f 61727469666163745f736861323536 84 00 17 18 18 18 ff"
         " 73 61727469666163745f626c616b65335f686578 60 6a 656e747279706f696e74 60 64 726f6c65 60"},
        {"the default binding (361 bytes)", written(TransformBinding{}), DEFAULT_BINDING},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, golden(c.bytes)) << c.what;
    // Measured on the encoder's own result, so the sizes do not depend on the hex helpers. For the
    // function reference, the 1-byte map head, 67 bytes of keys and 5 one-byte values make 73.
    EXPECT_EQ(schema_base::to_cbor(TransformBinding{})->size(), 361u);
    EXPECT_EQ(schema_base::to_cbor(ResolvedFunctionRef{})->size(), 73u);

    // The key and its value are searched for together, because the value bytes alone could match
    // somewhere else in the record.
    const std::string bytes = written(extremes);
    EXPECT_NE(bytes.find(golden("6d 637265617465645f74735f6d73 3b 7f ff ff ff ff ff ff ff")), std::string::npos);
    EXPECT_NE(bytes.find(golden("6d 757064617465645f74735f6d73 1b 7f ff ff ff ff ff ff ff")), std::string::npos);
    // The search starts at the key's text, after its two-byte head 78 1a. 82 01 20 is a list of
    // two: 1 and -1.
    EXPECT_NE(bytes.find(golden("72657175697265645f6e6f64655f6361706162696c6974696573 82 01 20")), std::string::npos);
    EXPECT_NE(bytes.find(golden("6c 6d61785f617474656d707473 20")), std::string::npos);
}

TEST(FunctionRecords, OnlyTheDatasetReferencesOfABindingTakeNull) {
    // A one-element array sets the first member and leaves the others at their defaults.
    EXPECT_EQ(read<TransformBinding>("81 61 69").id, "i");
    // The source is null and so absent, while an empty map makes the target a present default
    // reference. Two nulls, as in the next check, give back the default binding.
    EXPECT_EQ(read<TransformBinding>("85 60 60 60 f6 a0").target, DatasetReference{});
    EXPECT_EQ(read<TransformBinding>("9f 60 60 60 f6 f6 ff"), TransformBinding{});
    // 0e is 14, the zero-based position of the capability list. The list may be open-ended, closed
    // by ff, although the writer emits a counted one.
    EXPECT_EQ(read<TransformBinding>("a1 0e 9f 01 20 ff").required_node_capabilities, (std::vector<std::int32_t>{1, -1}));
    EXPECT_EQ(read<ResolvedFunctionRef>("a2 00 61 71 04 61 72"), (ResolvedFunctionRef{"q", {}, "", "", "r"}));
    EXPECT_EQ(read<ResolvedFunctionRef>("a1 01 82 00 18 ff").artifact_sha256, (std::vector<std::uint8_t>{0, 0xff}));

    struct Case {
        const char* what;
        std::string error;
        const char* expected;
    };
    // Lists come only from arrays: a byte string is refused for the digest as well, though its
    // elements are bytes. 19 01 00 is 256, one past u8. A source given first as null by name and
    // then as a map by index is still a duplicate.
    const Case cases[] = {
        {"id as null", read_error<TransformBinding>("a1 00 f6"), "invalid type: null, expected a string"},
        {"mode as null", read_error<TransformBinding>("a1 05 f6"), "invalid type: null, expected i32"},
        {"enabled as null", read_error<TransformBinding>("a1 07 f6"), "invalid type: null, expected a boolean"},
        {"created_ts_ms as null", read_error<TransformBinding>("a1 08 f6"), "invalid type: null, expected i64"},
        {"capabilities as null", read_error<TransformBinding>("a1 0e f6"), "invalid type: null, expected a sequence"},
        {"capabilities as a byte string", read_error<TransformBinding>("a1 0e 41 01"),
         "invalid type: byte array, expected a sequence"},
        {"a capability above i32", read_error<TransformBinding>("a1 0e 81 1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"undefined source", read_error<TransformBinding>("a1 03 f7"),
         "invalid type: null, expected struct DatasetReference"},
        {"source null, then a reference", read_error<TransformBinding>("a2 66 736f75726365 f6 03 a0"),
         "duplicate field `source`"},
        {"digest as a byte string", read_error<ResolvedFunctionRef>("a1 01 41 00"),
         "invalid type: byte array, expected a sequence"},
        {"a digest byte above 255", read_error<ResolvedFunctionRef>("a1 01 81 19 01 00"),
         "invalid value: integer `256`, expected u8"},
        {"role as null", read_error<ResolvedFunctionRef>("a1 04 f6"), "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
}

TEST(FunctionRecords, TheLibraryRootTableReachesTransformBinding) {
    // The size is asserted before entry 1 is used, so a shorter table ends the test instead of
    // being indexed out of range.
    ASSERT_EQ(CBOR_CODEC_ROOTS.size(), 2u);  // the dataflow record goes first
    const TransformBinding binding = full_binding();
    // The entry is chosen by index and takes a pointer to the record, so the object passed has to
    // be of the type that entry encodes. Reordering the table breaks this call.
    const auto bytes = CBOR_CODEC_ROOTS[1].to_cbor(&binding);
    ASSERT_TRUE(bytes);
    TransformBinding back;
    ASSERT_TRUE(CBOR_CODEC_ROOTS[1].from_cbor(*bytes, &back));
    EXPECT_EQ(back, binding);

    // One extra byte after a complete record must be refused. The reported offset is the record's
    // size plus one, so it counts the surplus byte itself.
    auto longer = *bytes;
    longer.push_back(0);
    const auto failed = CBOR_CODEC_ROOTS[1].from_cbor(longer, &back);
    // Asserted rather than expected, since the next line reads the error and there is none after a
    // success.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "trailing data at offset " + std::to_string(bytes->size() + 1));
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
