// Function records: all nine members always written, the four optionals as null; null
// refused for the plain members.

#include <gtest/gtest.h>

#include <limits>

#include "schema_base/support/conformance.hpp"
#include "schema_data_pipeline/function.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::Hash;
using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// CBOR in hex: a9 opens a map of nine pairs, and each following line is one pair, a text key and a
// one-byte value. Five members are written as null (f6), both integers as 00, the udf_artifact
// list as an empty array (80) and its hash as an empty text (60).
constexpr const char* DEFAULT_FUNCTION =
    "a9"
    " 68 6173745f68617368 f6"
    " 6b 62696e6172795f68617368 f6"
    " 71 6173745f7375625f7265666572656e6365 f6"
    " 73 636f64655f646174615f7265666572656e6365 f6"
    " 70 6275696c74696e5f66756e6374696f6e 00"
    " 6e 636c6f737572655f706172616d73 f6"
    " 6c 7564665f6172746966616374 80"
    " 71 7564665f61727469666163745f68617368 60"
    " 72 636f6d70696c6174696f6e5f746172676574 00";

TEST(FunctionRecord, ConformsToTheSharedRules) {
    const Hash hash{{1, 2}, 1};
    const CompileRuntimeDatasetReference code{primary_key::PrimaryKeyId{}, primary_key::DatasetReference{}};
    // The sample sets all five optionals, two of them to empty records (Hash{} and
    // GenericTypedValue{}), since a present empty record is a different value from an unset one.
    check_conformance(ConformanceCase<Function>{
        "struct Function", Function{hash, hash, Hash{}, code, -5, schema_base::GenericTypedValue{}, {1, 200}, "h", 7},
        9});
}

TEST(FunctionRecord, WritesAllNineMembers) {
    EXPECT_EQ(written(Function{}), golden(DEFAULT_FUNCTION));
    // 151 is the map head plus nine pairs of 10, 13, 19, 21, 18, 16, 14, 19 and 20 bytes, each
    // made of a key head, the key and one value byte.
    EXPECT_EQ(schema_base::to_cbor(Function{})->size(), 151u);
    Function negative;
    negative.builtin_function = std::numeric_limits<std::int32_t>::min();
    negative.compilation_target = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(read<Function>(schema_base::testing::to_hex(*schema_base::to_cbor(negative)).c_str()), negative);
}

TEST(FunctionRecord, NullIsAbsentOnlyForTheOptionalMembers) {
    EXPECT_EQ(read<Function>("a2 72 636f6d70696c6174696f6e5f746172676574 03 68 6173745f68617368 f6").compilation_target, 3);
    // An array gives members by position and may stop early: a0 is a present, empty Hash, f6
    // leaves the second member unset, and the six members after the third keep their defaults.
    EXPECT_EQ(read<Function>("83 a0 f6 a0"), (Function{Hash{}, {}, Hash{}, {}, 0, {}, {}, "", 0}));
    EXPECT_EQ(read<Function>("a1 05 a0").closure_params, schema_base::GenericTypedValue{});
    // The key arrives here as a byte string (4c, twelve bytes) and still selects the field.
    EXPECT_EQ(read<Function>("a1 4c 7564665f6172746966616374 82 01 02").udf_artifact, (std::vector<std::uint8_t>{1, 2}));

    struct Case {
        const char* what;
        std::string error;
        const char* expected;
    };
    // An optional accepts null (f6) but not undefined (f7), although the message calls both null.
    // A null also counts as a first occurrence, so index 00 followed by the text key is a
    // duplicate.
    const Case cases[] = {
        {"builtin_function as null", read_error<Function>("a1 04 f6"), "invalid type: null, expected i32"},
        {"compilation_target as null", read_error<Function>("a1 08 f6"), "invalid type: null, expected i32"},
        {"udf_artifact as null", read_error<Function>("a1 06 f6"), "invalid type: null, expected a sequence"},
        {"udf_artifact as a byte string", read_error<Function>("a1 06 41 01"),
         "invalid type: byte array, expected a sequence"},
        {"udf_artifact_hash as null", read_error<Function>("a1 07 f6"), "invalid type: null, expected a string"},
        {"undefined ast_hash", read_error<Function>("a1 00 f7"), "invalid type: null, expected struct Hash"},
        {"undefined closure parameters", read_error<Function>("a1 05 f7"),
         "invalid type: null, expected struct GenericTypedValue"},
        {"undefined code reference", read_error<Function>("a1 03 f7"),
         "invalid type: null, expected struct CompileRuntimeDatasetReference"},
        {"ast_hash null, then a hash", read_error<Function>("a2 00 f6 68 6173745f68617368 a0"),
         "duplicate field `ast_hash`"},
        {"undefined in place of the function", read_error<Function>("f7"), "invalid type: null, expected struct Function"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
