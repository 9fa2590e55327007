#pragma once
// Registry credentials for image pulls: which registry an image reference names, the
// credentials the host's publish settings hold for it, the Engine API's encoding of them,
// and pull error texts with every credential value taken out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dpod_record/host.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::docker {

// The host name under which Docker's own client keeps the logins of Docker's public
// registry ("https://index.docker.io/v1/" in its configuration), so that such a login
// applies to images named without a registry.
inline constexpr std::string_view DEFAULT_REGISTRY_HOST = "index.docker.io";

// The Engine API's registry authentication record.
struct DockerCredentials {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> auth;
    std::optional<std::string> email;
    std::optional<std::string> serveraddress;
    std::optional<std::string> identitytoken;
    std::optional<std::string> registrytoken;

    bool operator==(const DockerCredentials&) const = default;
};

// The registry host of an image reference: the part before the first '/' when it is
// "localhost" or holds a '.' or ':', else DEFAULT_REGISTRY_HOST.
std::string registry_host(std::string_view image);

// The credentials that the publish settings' Docker client configuration holds for the
// image's registry ("auths" only), with `serveraddress` set to that registry; nothing when
// there are none or they are unusable. An error when the configuration or the matching
// entry cannot be read.
Result<std::optional<DockerCredentials>> registry_credentials(
    const std::optional<dpod_record::HomeBuilderPublish>& publish, std::string_view image);

// Whether a credential field holds a value: present and not empty.
inline bool filled(const std::optional<std::string>& value) { return value && !value->empty(); }

// The X-Registry-Auth header value: the record as a JSON object of its seven keys (absent
// ones null), in URL-safe Base64.
std::string registry_auth_header(const DockerCredentials& credentials);

// The secret values among the credentials (username, password, auth and the tokens), the
// longest first, so that redacting them in this order leaves no part of one behind.
std::vector<std::string> secrets_of(const DockerCredentials& credentials);

// `text` with every occurrence of a secret replaced by "<redacted>"; where secrets
// overlap, the first in `secrets` wins.
std::string redact(std::string text, const std::vector<std::string>& secrets);

// The error of a failed Engine API pull: "pull <image>: <message><hint>", the message
// redacted, the hint pointing at the publish settings when the registry refused access.
schema_error::ErrorInfo pull_error(std::string_view image, std::string_view message,
                                   const std::optional<DockerCredentials>& credentials);

}  // namespace morvane::host_core::docker
