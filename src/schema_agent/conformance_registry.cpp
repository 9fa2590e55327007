// The program-wide conformance list of the stored records, in registration order.

#include "primary_key/conformance_registry.hpp"
#include "schema_agent/stored_records.hpp"

MORVANE_CONFORMANCE_REGISTRY(CONFORMANCE_ENTRY<morvane::schema_agent::UserPodConfig>,
                             CONFORMANCE_ENTRY<morvane::schema_agent::Pod>,
                             CONFORMANCE_ENTRY<morvane::schema_agent::ApprovalRequest>,
                             CONFORMANCE_ENTRY<morvane::schema_agent::ExecutionRecord>,
                             CONFORMANCE_ENTRY<morvane::schema_agent::ApprovalDecision>)
