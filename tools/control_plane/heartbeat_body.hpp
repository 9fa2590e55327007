#pragma once
// The JSON body of a heartbeat answer.

#include <string>

#include "dpod_record/host.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::control_plane {

Result<std::string> heartbeat_body(const dpod_record::HostHeartbeatResponse& response);

}  // namespace morvane::control_plane
