/*
 * Gathers the codec roots of two record types in a constant table and exposes it as a span in
 * table order.
 */
#include "primary_key/codec_roots.hpp"

#include "primary_key/dataset_reference.hpp"
#include "primary_key/primary_key_id.hpp"

namespace morvane::primary_key {
namespace {
constexpr schema_base::CodecRoot ROOTS[] = {
    schema_base::codec_root<DatasetReference>(),
    schema_base::codec_root<PrimaryKeyId>(),
};
}  // namespace

const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS{ROOTS};

}  // namespace morvane::primary_key
