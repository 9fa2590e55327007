#include "schema_tx/core/dynamic_data.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// `payload` is the one field that reads no null; only `descriptor_hash` is left out.
MORVANE_CBOR_DEFINE(DynamicData, record<DynamicData>("DynamicData",
    field("type_url", &DynamicData::type_url).null_as_default(),
    field("payload", &DynamicData::payload),
    field("descriptor_hash", &DynamicData::descriptor_hash).skip_if_none(),
    field("payload_encoding", &DynamicData::payload_encoding).null_as_default()));

}  // namespace morvane::schema_tx
