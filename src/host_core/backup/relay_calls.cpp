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

// The first failure of a run is the one kept: later ones tend to follow from it.
void keep_failure(ControlPlaneAnswers& kept, std::string description) {
    if (!kept.failure) kept.failure = std::move(description);
}

}  // namespace

void RelayCalls::begin(const std::string& environment_id) {
    const std::lock_guard lock(mutex_);
    kept_.erase(environment_id);
}

void RelayCalls::answered(const std::string& environment_id, std::string_view method, std::string_view path,
                          std::uint16_t status, std::string_view body) {
    const std::lock_guard lock(mutex_);
    auto& kept = kept_[environment_id];
    if (path == CONFIG_PATH) kept.config_status = status;
    if ((status >= 200 && status <= 299) || status == 404) return;
    std::string description = fmt::format("the control plane answered {} with {}", call_name(method, path),
                                          http_client_factory::status_text(status));
    // Shown as restic's own lines are: without terminal control.
    const auto shown = text::excerpt(strip_terminal_controls(text::from_utf8_lossy(body)), FAILED_ANSWER_BODY_CHARS);
    if (!shown.empty()) {
        description += ": " + shown;
    }
    keep_failure(kept, std::move(description));
}

void RelayCalls::failed(const std::string& environment_id, std::string_view method, std::string_view path,
                        const ErrorInfo& error) {
    const std::lock_guard lock(mutex_);
    auto& kept = kept_[environment_id];
    if (path == CONFIG_PATH) kept.config_status.reset();
    keep_failure(kept, fmt::format("the control plane call {} failed: {}", call_name(method, path), error.display()));
}

ControlPlaneAnswers RelayCalls::answers(const std::string& environment_id) const {
    const std::lock_guard lock(mutex_);
    auto it = kept_.find(environment_id);
    return it == kept_.end() ? ControlPlaneAnswers{} : it->second;
}

}  // namespace morvane::host_core::backup
