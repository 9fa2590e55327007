/*
 * Exports a one-entry constant table, viewed through a span, for coding PublicKey type-erased.
 */
#include "schema_base/codec_roots.hpp"

#include "schema_base/base/keys.hpp"

namespace morvane::schema_base {
namespace {
constexpr CodecRoot ROOTS[] = {codec_root<PublicKey>()};
}  // namespace

const std::span<const CodecRoot> CBOR_CODEC_ROOTS{ROOTS};

}  // namespace morvane::schema_base
