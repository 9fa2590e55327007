#pragma once
// This library's root records, written and read on their own: the dataflow record first,
// then TransformBinding.

#include <span>

#include "schema_base/codec_roots.hpp"

namespace morvane::schema_data_pipeline {

extern const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS;

}  // namespace morvane::schema_data_pipeline
