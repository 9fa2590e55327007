#include "host_core/docker/credentials.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace morvane::host_core::docker {

namespace {

constexpr std::string_view REDACTED = "<redacted>";

bool filled(const std::optional<std::string>& value) { return value && !value->empty(); }

// Base64 with the standard alphabet and the "=" padding required; trailing bits that
// the last character carries beyond the data must be zero. Nothing when malformed.
std::optional<std::string> base64_strict(std::string_view text) {
    static const auto VALUES = [] {
        std::array<int, 256> values{};
        values.fill(-1);
        constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = int(i);
        return values;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::size_t padding = 0;
        if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int value = 0;
            if (i < 4 - padding) {
                value = VALUES[static_cast<unsigned char>(text[at + i])];
                if (value < 0) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
        if ((padding == 2 && (group & 0xFFFF) != 0) || (padding == 1 && (group & 0xFF) != 0)) return std::nullopt;
    }
    return out;
}

// The record from a JSON object: text or null members, others ignored.
std::optional<DockerCredentials> read_credentials(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    DockerCredentials out;
    const std::array<std::pair<const char*, std::optional<std::string> DockerCredentials::*>, 7> members{{
        {"username", &DockerCredentials::username},
        {"password", &DockerCredentials::password},
        {"auth", &DockerCredentials::auth},
        {"email", &DockerCredentials::email},
        {"serveraddress", &DockerCredentials::serveraddress},
        {"identitytoken", &DockerCredentials::identitytoken},
        {"registrytoken", &DockerCredentials::registrytoken},
    }};
    for (const auto& [key, field] : members) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        out.*field = it->get<std::string>();
    }
    return out;
}

// The registry an "auths" key names: one leading scheme off, the path after the host off.
std::string_view key_host(std::string_view key) {
    if (key.starts_with("https://")) {
        key.remove_prefix(8);
    } else if (key.starts_with("http://")) {
        key.remove_prefix(7);
    }
    return key.substr(0, key.find('/'));
}

bool says_access_refused(std::string_view text) {
    return text.find("unauthorized") != std::string_view::npos || text.find("denied") != std::string_view::npos;
}

}  // namespace

std::string registry_host(std::string_view image) {
    const auto slash = image.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::string(DEFAULT_REGISTRY_HOST);
    const auto first = image.substr(0, slash);
    if (first == "localhost" || first.find_first_of(".:") != std::string_view::npos) return std::string(first);
    return std::string(DEFAULT_REGISTRY_HOST);
}

Result<std::optional<DockerCredentials>> registry_credentials(
    const std::optional<dpod_record::HomeBuilderPublish>& publish, std::string_view image) {
    std::optional<DockerCredentials> none;
    if (!publish) return none;
    // When a key is given twice in one object, the last one counts.
    const auto config = nlohmann::json::parse(publish->docker_config_json, nullptr, false);
    if (config.is_discarded()) return std::unexpected(schema_error::error_message(2, "invalid host publish Docker config"));
    if (!config.is_object()) return none;
    const auto auths = config.find("auths");
    if (auths == config.end() || !auths->is_object()) return none;

    const auto registry = registry_host(image);
    // The members in ascending byte order of their keys (the order the JSON object keeps).
    const nlohmann::json* entry = nullptr;
    for (const auto& [key, value] : auths->items()) {
        if (key_host(key) == registry) {
            entry = &value;
            break;
        }
    }
    if (!entry) return none;

    auto credentials = read_credentials(*entry);
    if (!credentials) return std::unexpected(schema_error::error_message(2, "invalid assigned-image registry credentials"));

    if ((!filled(credentials->username) || !filled(credentials->password)) && filled(credentials->auth)) {
        auto bad_auth = [] { return std::unexpected(schema_error::error_message(2, "invalid assigned-image registry auth encoding")); };
        auto decoded = base64_strict(text::trim_ascii(*credentials->auth));
        if (!decoded || !text::is_valid_utf8(*decoded)) return bad_auth();
        const auto colon = decoded->find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == decoded->size()) return bad_auth();
        credentials->username = decoded->substr(0, colon);
        credentials->password = decoded->substr(colon + 1);
    }

    const bool usable = filled(credentials->identitytoken) || filled(credentials->registrytoken) ||
                        (filled(credentials->username) && filled(credentials->password));
    if (!usable) return none;
    credentials->serveraddress = registry;
    return credentials;
}

std::string registry_auth_header(const DockerCredentials& c) {
    auto text = [](const std::optional<std::string>& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
    nlohmann::ordered_json record{
        {"username", text(c.username)},           {"password", text(c.password)},
        {"auth", text(c.auth)},                   {"email", text(c.email)},
        {"serveraddress", text(c.serveraddress)}, {"identitytoken", text(c.identitytoken)},
        {"registrytoken", text(c.registrytoken)},
    };
    return text::base64_url(record.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::vector<std::string> secrets_of(const DockerCredentials& c) {
    std::vector<std::string> secrets;
    for (const auto* value : {&c.username, &c.password, &c.auth, &c.identitytoken, &c.registrytoken}) {
        if (filled(*value)) secrets.push_back(**value);
    }
    std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return secrets;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    // One pass from left to right, trying the longest secret first at each place, so that
    // no part of a longer secret survives and the markers put in are never matched again.
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto found = std::find_if(secrets.begin(), secrets.end(), [&](const std::string& secret) {
            return !secret.empty() && std::string_view(text).substr(at).starts_with(secret);
        });
        if (found == secrets.end()) {
            out.push_back(text[at++]);
            continue;
        }
        out.append(REDACTED);
        at += found->size();
    }
    return out;
}

schema_error::ErrorInfo pull_error(std::string_view image, std::string_view message,
                                   const std::optional<DockerCredentials>& credentials) {
    std::string text = credentials ? redact(std::string(message), secrets_of(*credentials)) : std::string(message);
    const char* hint = says_access_refused(text) ? "; check the host's publish registry authorization or Docker login" : "";
    return schema_error::error_message(2, fmt::format("pull {}: {}{}", image, text, hint));
}

}  // namespace morvane::host_core::docker
