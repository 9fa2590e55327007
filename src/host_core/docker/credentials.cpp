/*
 * Works out which registry an image comes from, encodes the credentials for it, and keeps those
 * credentials out of error texts. pull_error ties the last part together: it collects the values
 * with secrets_of, passes the message through redact, and only then looks for signs of a refusal.
 */
#include "host_core/docker/credentials.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace morvane::host_core::docker {

namespace {

constexpr std::string_view REDACTED = "<redacted>";

bool says_access_refused(std::string_view text) {
    return text.find("unauthorized") != std::string_view::npos || text.find("denied") != std::string_view::npos;
}

}  // namespace

std::string registry_host(std::string_view image) {
    const auto slash = image.find('/');
    // Without a slash there is no registry part, so the ':' in "redis:7" belongs to a tag and must
    // not be taken for a port. A leading slash would give an empty host and falls back too.
    if (slash == std::string_view::npos || slash == 0) return std::string(DEFAULT_REGISTRY_HOST);
    const auto first = image.substr(0, slash);
    if (first == "localhost" || first.find_first_of(".:") != std::string_view::npos) return std::string(first);
    return std::string(DEFAULT_REGISTRY_HOST);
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
    // redact takes the first match, so order matters: with "abc" ahead of "abcdef", the text
    // "abcdef" would become "<redacted>def".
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
            // An empty secret would match everywhere and move `at` by nothing, so the loop would
            // never end; callers may pass a list not made by secrets_of.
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
    // The test reads the redacted text, so a password that happens to contain "denied" does not
    // bring up the hint.
    const char* hint = says_access_refused(text) ? "; check the host's publish registry authorization or Docker login" : "";
    return schema_error::error_message(2, fmt::format("pull {}: {}{}", image, text, hint));
}

}  // namespace morvane::host_core::docker
