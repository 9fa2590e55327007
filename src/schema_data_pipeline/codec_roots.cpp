/*
 * Lists the root codecs in a static array and exposes it as a span, which stays valid because the
 * array lasts as long as the program.
 */
#include "schema_data_pipeline/codec_roots.hpp"

#include "schema_data_pipeline/dataflow.hpp"
#include "schema_data_pipeline/transform_binding.hpp"

namespace morvane::schema_data_pipeline {
namespace {
constexpr schema_base::CodecRoot ROOTS[] = {
    schema_base::codec_root<Dataflow>(),
    schema_base::codec_root<TransformBinding>(),
};
}  // namespace

const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS{ROOTS};

}  // namespace morvane::schema_data_pipeline
