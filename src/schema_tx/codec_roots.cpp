/*
 * Collects the root codecs in a static array and exposes them as a span.
 */
#include "schema_tx/codec_roots.hpp"

#include "schema_tx/core/operation_event.hpp"
#include "schema_tx/core/transaction.hpp"

namespace morvane::schema_tx {
namespace {
constexpr schema_base::CodecRoot TX_ROOTS[] = {
    schema_base::codec_root<Transaction>(),
    schema_base::codec_root<OperationEvent>(),
};
}  // namespace

// The header's extern declaration gives this const external linkage.
const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS{TX_ROOTS};

}  // namespace morvane::schema_tx
