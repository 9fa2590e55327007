#include "host_core/backup/relay_calls.hpp"

#include <fmt/format.h>

#include "host_core/backup/terminal_text.hpp"
#include "http_client_factory/http_client.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace {

constexpr std::string_view CONFIG_PATH = "config";

// "HEAD config"; "POST /" for the repository itself (its creation).
std::string call_name(std::string_view method, std::string_view path) {
    return fmt::format("{} {}", method, path.empty() ? std::string_view("/") : path);
}

bool is_listing(std::string_view method, std::string_view path) { return method == "GET" && path.ends_with('/'); }

// The first failure of a run is the one kept: later ones tend to follow from it. A failed
// listing is kept until the same listing succeeds.
void keep_failure(ControlPlaneAnswers& kept, std::string_view method, std::string_view path, std::string description) {
    if (is_listing(method, path)) kept.failed_listings.insert_or_assign(std::string(path), description);
    if (!kept.failure) kept.failure = std::move(description);
}

}  // namespace

std::string answer_description(std::string_view method, std::string_view path, std::uint16_t status,
                               std::string_view body, std::span<const http_client_factory::FollowedRedirect> redirects) {
    std::string description = fmt::format("the control plane answered {} with {}", call_name(method, path),
                                          http_client_factory::status_text(status));
    if (!redirects.empty()) {
        description += fmt::format(" after a redirect ({}) to {}", http_client_factory::status_text(redirects.back().status),
                                   redirects.back().target);
    }
    // Shown as restic's own lines are: without terminal control.
    const auto shown = text::excerpt(strip_terminal_controls(text::from_utf8_lossy(body)), FAILED_ANSWER_BODY_CHARS);
    if (!shown.empty()) {
        description += ": " + shown;
    }
    return description;
}

void RelayCalls::begin(const std::string& environment_id) {
    const std::lock_guard lock(mutex_);
    kept_.erase(environment_id);
}

void RelayCalls::answered(const std::string& environment_id, std::string_view method, std::string_view path,
                          std::uint16_t status, std::string_view body,
                          std::span<const http_client_factory::FollowedRedirect> redirects) {
    const std::lock_guard lock(mutex_);
    auto& kept = kept_[environment_id];
    const bool redirected = !redirects.empty();
    if (path == CONFIG_PATH) {
        kept.config_status = redirected ? std::nullopt : std::optional<std::uint16_t>(status);
    }
    const bool listing = is_listing(method, path);
    const bool succeeded = status >= 200 && status <= 299;
    if (succeeded) {
        if (auto it = kept.failed_listings.find(path); listing && it != kept.failed_listings.end()) {
            kept.failed_listings.erase(it);
        }
        return;
    }
    // A 404 of the call's own URL is an answer restic expects (an object that is not there).
    if (status == 404 && !redirected && !listing) return;
    auto description = answer_description(method, path, status, body, redirects);
    keep_failure(kept, method, path, std::move(description));
}

void RelayCalls::failed(const std::string& environment_id, std::string_view method, std::string_view path,
                        const ErrorInfo& error) {
    const std::lock_guard lock(mutex_);
    auto& kept = kept_[environment_id];
    if (path == CONFIG_PATH) kept.config_status.reset();
    keep_failure(kept, method, path,
                 fmt::format("the control plane call {} failed: {}", call_name(method, path), error.display()));
}

ControlPlaneAnswers RelayCalls::answers(const std::string& environment_id) const {
    const std::lock_guard lock(mutex_);
    auto it = kept_.find(environment_id);
    return it == kept_.end() ? ControlPlaneAnswers{} : it->second;
}

}  // namespace morvane::host_core::backup
