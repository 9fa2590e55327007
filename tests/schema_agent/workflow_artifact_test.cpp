// Artifact references and text input: all-text records but for the signed size, and the
// single-field record's keys, positional form and failures.

#include <gtest/gtest.h>

#include <cstdint>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workflow_artifact.hpp"
#include "schema_agent/workflow_text_input.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using namespace testing;

// Pins how an artifact reference and a one-field text input turn into CBOR and back. Conformance
// cases hand a filled record and its field count to shared checks, the write tables compare
// encoded bytes, and the read tables pair input bytes with a record or an error text. This helper
// changes only the size, so a row built on it isolates one integer encoding.
std::string size_bytes(std::int64_t size) {
    return written(with<AgentWorkflowArtifactReference>([size](auto& r) { r.size_bytes = size; }));
}

TEST(WorkflowArtifactRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<AgentWorkflowArtifactReference>{"struct AgentWorkflowArtifactReference",
        AgentWorkflowArtifactReference{"a", "s3://b/o", "sha256:00", "text/plain", I64_MIN, "long"}, 6});
    check_conformance(
        ConformanceCase<AgentWorkflowTextInput>{"struct AgentWorkflowTextInput", AgentWorkflowTextInput{"hi"}, 1});
}

TEST(WorkflowArtifactRecords, WriteEveryFieldWithShortestHeads) {
    // Rows with length 0 check only the byte pattern, since no encoding here is empty. The
    // trailing 6f is the head of the 15-letter key 'retention_class', which proves the integer
    // ends there. Negatives are stored as -1-n: -25 gives n = 24, hence 38 18.
    check_written({
        {"the default reference", written(AgentWorkflowArtifactReference{}), 75, At::whole,
         "a6 6b 'artifact_id' 60 6a 'object_ref' 60 66 'digest' 60 6a 'media_type' 60 6a 'size_bytes' 00"
         " 6f 'retention_class' 60"},
        {"a 16-bit size", size_bytes(1024), 0, At::holds, "'size_bytes' 19 04 00 6f"},
        {"a size past 32 bits", size_bytes(std::int64_t{1} << 32), 0, At::holds,
         "'size_bytes' 1b 00 00 00 01 00 00 00 00 6f"},
        {"size -1", size_bytes(-1), 0, At::holds, "'size_bytes' 20 6f"},
        {"size -25", size_bytes(-25), 0, At::holds, "'size_bytes' 38 18 6f"},
        {"the smallest size", size_bytes(I64_MIN), 0, At::holds, "'size_bytes' 3b 7f ff ff ff ff ff ff ff 6f"},
        {"text input hi", written(AgentWorkflowTextInput{"hi"}), 9, At::whole, "a1 64 'text' 62 68 69"},
        {"the default text input", written(AgentWorkflowTextInput{}), 7, At::whole, "a1 64 'text' 60"},
    });
    const auto invalid = schema_base::to_cbor(AgentWorkflowTextInput{"\xff"});
    // Must stop the test here, because the next line reads the error, which exists only when
    // encoding failed.
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "invalid UTF-8");
}

TEST(WorkflowArtifactRecords, ReadKeysFormsAndFailures) {
    // Integer keys are zero-based field positions: 04 is the size, and 06 is one past the last
    // field, so it is skipped. The five-element array leaves the sixth field at its default. 3b 80
    // 00... means -1-2^63, one below the int64 minimum.
    check_wire_reads<AgentWorkflowArtifactReference>({
        {"a1 04 19 04 00", with<AgentWorkflowArtifactReference>([](auto& r) { r.size_bytes = 1024; })},
        {"a1 06 00", AgentWorkflowArtifactReference{}},
        {"85 61 61 61 6f 61 64 61 6d 07", AgentWorkflowArtifactReference{"a", "o", "d", "m", 7, ""}},
        {"a1 04 3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected i64"},
        {"a1 04 f9 3c 00", std::nullopt, "invalid type: floating point `1.0`, expected i64"},
        {"a1 04 61 35", std::nullopt, "invalid type: string \"5\", expected i64"},
    });
    const AgentWorkflowTextInput hi{"hi"};
    // Keys may be a position, text, bytes or chunked text, but case matters: 54 65 78 74 is 'Text'
    // and is ignored. In the definite array the extra element is reported where it starts, offset
    // 3; the indefinite array and the stray 00 after the map report one byte further, past the
    // head already read.
    check_wire_reads<AgentWorkflowTextInput>({
        {"a1 00 62 68 69", hi},
        {"a1 44 'text' 62 68 69", hi},
        {"a1 64 'text' 42 68 69", hi},
        {"a1 7f 62 74 65 62 78 74 ff 62 68 69", hi},
        {"bf 64 'text' 62 68 69 ff", hi},
        {"9f 62 68 69 ff", hi},
        {"a1 01 62 68 69", AgentWorkflowTextInput{}},
        {"a1 64 54 65 78 74 62 68 69", AgentWorkflowTextInput{}},
        {"a0", AgentWorkflowTextInput{}},
        {"80", AgentWorkflowTextInput{}},
        {"82 61 61 61 62", std::nullopt, "trailing data at offset 3"},
        {"9f 61 61 61 62 ff", std::nullopt, "trailing data at offset 4"},
        {"62 68 69", std::nullopt, "invalid type: string \"hi\", expected struct AgentWorkflowTextInput"},
        {"a1 64 'text' 62 68 69 00", std::nullopt, "trailing data at offset 10"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
