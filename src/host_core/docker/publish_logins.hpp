#pragma once
// The registry logins of the host's publish settings: the "auths" of its Docker client
// configuration (`docker_config_json`), read once per heartbeat answer and then asked for
// each image that run pulls.
//
// The document is read within a size and a nesting bound (a real configuration is a few
// kilobytes, three levels deep): past either, or when it is not JSON, it is refused whole,
// and every pull that asks for a login fails with "invalid host publish Docker config",
// naming the bound where one was passed.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dpod_record/host.hpp"
#include "host_core/docker/credentials.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::docker {

// The largest `docker_config_json` read, in bytes, and the deepest nesting of arrays and
// objects in it.
inline constexpr std::size_t DOCKER_CONFIG_MAX_BYTES = 256 * 1024;
inline constexpr std::size_t DOCKER_CONFIG_MAX_DEPTH = 32;

class PublishLogins {
public:
    // No publish settings: no logins.
    PublishLogins() = default;

    // Reads the settings' document; never fails (a refused document fails each lookup).
    static PublishLogins read(const std::optional<dpod_record::HomeBuilderPublish>& publish);

    // The credentials for the image's registry (see registry_credentials), or the refusal
    // of the document or of the entry that applies.
    Result<std::optional<DockerCredentials>> for_image(std::string_view image) const;

private:
    std::optional<schema_error::ErrorInfo> refused_;
    // The "auths" object; none when the document has none.
    std::shared_ptr<const nlohmann::json> auths_;
};

}  // namespace morvane::host_core::docker
