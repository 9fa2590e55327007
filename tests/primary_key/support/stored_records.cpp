/*
 * Gives the two probe record types their codecs by pairing encoded field names with members, then
 * enters both types in this program's conformance registry.
 */
#include "primary_key/support/stored_records.hpp"

#include "primary_key/conformance_registry.hpp"
#include "schema_base/record_codec.hpp"

namespace morvane::primary_key::testing {

// The encoded names are written out here by hand; the struct itself supplies none.
MORVANE_CBOR_DEFINE(ProbeConfig, record<ProbeConfig>("ProbeConfig",
    field("user_id", &ProbeConfig::user_id),
    field("config_name", &ProbeConfig::config_name),
    field("updated_at_ms", &ProbeConfig::updated_at_ms),
    field("notes", &ProbeConfig::notes)));

MORVANE_CBOR_DEFINE(ProbeDecision, record<ProbeDecision>("ProbeDecision",
    field("request_id", &ProbeDecision::request_id),
    field("decided_at_ms", &ProbeDecision::decided_at_ms)));

}  // namespace morvane::primary_key::testing

// This program's registrations, deliberately not in declaration order.
MORVANE_CONFORMANCE_REGISTRY(CONFORMANCE_ENTRY<testing::ProbeDecision>, CONFORMANCE_ENTRY<testing::ProbeConfig>)
