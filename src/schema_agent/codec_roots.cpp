#include "schema_agent/codec_roots.hpp"

namespace morvane::schema_agent {

// No root record yet: the table is empty until the first one joins.
const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS{};

}  // namespace morvane::schema_agent
