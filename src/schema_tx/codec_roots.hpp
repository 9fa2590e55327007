#pragma once
// This library's root records, written and read on their own: Transaction, then
// OperationEvent.

#include <span>

#include "schema_base/codec_roots.hpp"

namespace morvane::schema_tx {

extern const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS;

}  // namespace morvane::schema_tx
