// Making sure the engine has a container's image.
//
// For now only an image the engine already holds can be used: registry pulls (through
// the Engine API with the publish settings' credentials, or through the docker command
// line) replace the body of `DockerHost::pull`. Whatever way they pull, a failed pull
// still falls back to a local image of that reference through `has_image`.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/docker/docker_host.hpp"

namespace morvane::host_core::docker {

Task<EngineResult<void>> DockerHost::has_image(const std::string& image) {
    auto inspect = co_await engine_->get_json("/images/" + path_segment(image) + "/json");
    if (!inspect) co_return std::unexpected(std::move(inspect.error()));
    co_return EngineResult<void>{};
}

Task<Status> DockerHost::pull(const std::string& image, const std::string& /*platform*/,
                              const std::optional<dpod_record::HomeBuilderPublish>& /*publish*/) {
    auto local = co_await has_image(image);
    if (local) co_return Status{};
    co_return std::unexpected(schema_error::error_info(
        fmt::format("pull {}: the engine has no such image and this build cannot pull images ({})", image,
                    describe(local.error()))));
}

}  // namespace morvane::host_core::docker
