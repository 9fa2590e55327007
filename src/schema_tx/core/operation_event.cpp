#include "schema_tx/core/operation_event.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// Only the two codes are always written; an absent optional is left out, never null.
MORVANE_CBOR_DEFINE(OperationEvent, record<OperationEvent>("OperationEvent",
    field("primary_key_id", &OperationEvent::primary_key_id).skip_if_none(),
    field("operation_type", &OperationEvent::operation_type).null_as_default(),
    field("compaction_policy", &OperationEvent::compaction_policy).null_as_default(),
    field("delete_reference", &OperationEvent::delete_reference).skip_if_none(),
    field("inclusion_proof", &OperationEvent::inclusion_proof).skip_if_none(),
    field("enriched_data", &OperationEvent::enriched_data).skip_if_none(),
    field("enriched_data_bytes", &OperationEvent::enriched_data_bytes).skip_if_none()));

}  // namespace morvane::schema_tx
