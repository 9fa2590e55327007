/*
 * Encodes a heartbeat response record as JSON text, labelling a failure with the step that failed.
 */
#include "control_plane/heartbeat_body.hpp"

#include "dpod_record/host_json.hpp"

namespace morvane::control_plane {

Result<std::string> heartbeat_body(const dpod_record::HostHeartbeatResponse& response) {
    return schema_error::with_context(json_record::to_json(response), "encode heartbeat response");
}

}  // namespace morvane::control_plane
