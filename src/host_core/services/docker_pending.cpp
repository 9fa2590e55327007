// Until container planning and the action executor are part of the build, a host that
// runs d-pods cannot start: saying so at the Docker connection is honest, pretending to
// manage containers is not.
#include "host_core/services/docker.hpp"

namespace morvane::host_core::services {

Task<Result<std::shared_ptr<DockerRoad>>> connect_docker(const std::optional<std::string>&) {
    co_return std::unexpected(
        schema_error::error_msg(2, "connect to Docker", "container management is not part of this build yet"));
}

}  // namespace morvane::host_core::services
