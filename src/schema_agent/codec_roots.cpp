#include "schema_agent/codec_roots.hpp"

#include "schema_agent/agent_loop.hpp"

namespace morvane::schema_agent {
namespace {
using schema_base::codec_root;

// In their fixed order; the records of each family join at their places.
constexpr schema_base::CodecRoot ROOTS[] = {
    codec_root<AgentAction>(),
    codec_root<AgentFinal>(),
};
}  // namespace

const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS{ROOTS};

}  // namespace morvane::schema_agent
