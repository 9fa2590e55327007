#pragma once
// This library's root records, written and read on their own, in their fixed order.
// Entries join with their records; the table's relative order is always final.

#include <span>

#include "schema_base/codec_roots.hpp"

namespace morvane::schema_agent {

extern const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS;

}  // namespace morvane::schema_agent
