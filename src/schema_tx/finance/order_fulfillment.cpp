/*
 * Defines the CBOR form of a fulfillment record, leaving out whichever of its three keys are
 * absent.
 */
#include "schema_tx/finance/order_fulfillment.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// fulfillment_type is written even when 0, and null reads as 0.
MORVANE_CBOR_DEFINE(Fulfillment, record<Fulfillment>("Fulfillment",
    field("match_id", &Fulfillment::match_id).skip_if_none(),
    field("internal_fulfillment_id", &Fulfillment::internal_fulfillment_id).skip_if_none(),
    field("external_fulfillment_id", &Fulfillment::external_fulfillment_id).skip_if_none(),
    field("fulfillment_type", &Fulfillment::fulfillment_type).null_as_default()));

}  // namespace morvane::schema_tx
