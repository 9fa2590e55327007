#include "schema_agent/codec_roots.hpp"

#include "schema_agent/agent_loop.hpp"
#include "schema_agent/approval.hpp"
#include "schema_agent/tool_policy.hpp"

namespace morvane::schema_agent {
namespace {
using schema_base::codec_root;

// In their fixed order; the records of each family join at their places.
constexpr schema_base::CodecRoot ROOTS[] = {
    codec_root<AgentAction>(),
    codec_root<AgentFinal>(),
    codec_root<ApprovalDecision>(),
    codec_root<ApprovalRequest>(),
    codec_root<ToolPolicyAllowlistCapSet>(),
    codec_root<ToolPolicyRetentionSet>(),
    codec_root<ToolPolicySet>(),
};
}  // namespace

const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS{ROOTS};

}  // namespace morvane::schema_agent
