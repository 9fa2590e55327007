#pragma once
// This library's root records, written and read on their own: DatasetReference, then
// PrimaryKeyId.

#include <span>

#include "schema_base/codec_roots.hpp"

namespace morvane::primary_key {

extern const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS;

}  // namespace morvane::primary_key
