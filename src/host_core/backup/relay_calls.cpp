#include "host_core/backup/relay_calls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "host_core/backup/terminal_text.hpp"
#include "http_client_factory/http_client.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace {

constexpr std::string_view CONFIG_PATH = "config";
constexpr std::string_view LOCKS = "locks/";
constexpr std::string_view KEYS = "keys/";

// "HEAD config"; "POST /" for the repository itself (its creation).
std::string call_name(std::string_view method, std::string_view path) {
    return fmt::format("{} {}", method, path.empty() ? std::string_view("/") : path);
}

bool is_listing(std::string_view method, std::string_view path) { return method == "GET" && path.ends_with('/'); }

bool reads_config(std::string_view method, std::string_view path) {
    return path == CONFIG_PATH && (method == "HEAD" || method == "GET");
}

// Whether "not there" answers what restic asked for (see relay_calls.hpp).
bool absence_answers(std::string_view method, std::string_view path) {
    if (is_listing(method, path)) return false;
    return method == "DELETE" || path == CONFIG_PATH || path.starts_with(LOCKS);
}

// What tells one call from another: "{method} {path}[ {range}]".
std::string call_key(const RelayedCall& call) {
    auto key = call_name(call.method, call.path);
    if (!call.range.empty()) fmt::format_to(std::back_inserter(key), " {}", call.range);
    return key;
}

// The first failure of a run is the one named when restic fails: later ones tend to follow
// from it.
void keep_failure(ControlPlaneAnswers& kept, const RelayedCall& relayed, std::string description) {
    std::string call = call_key(relayed);
    auto it = std::ranges::find(kept.unanswered, call, &std::pair<std::string, std::string>::first);
    if (it != kept.unanswered.end()) {
        it->second = description;
    } else if (kept.unanswered.size() < UNANSWERED_KEPT) {
        kept.unanswered.emplace_back(std::move(call), description);
    } else {
        ++kept.more_unanswered;
    }
    if (!kept.failure) kept.failure = std::move(description);
}

using Upload = ControlPlaneAnswers::Upload;

// An upload's outcome, for the uploads a failed `init` may have to take back.
void note_upload(ControlPlaneAnswers& kept, std::string_view path, Upload outcome) {
    if (path == CONFIG_PATH) {
        // Once stored, a later attempt that fails changes nothing.
        if (kept.config_upload != Upload::Stored) kept.config_upload = outcome;
    } else if (outcome == Upload::Stored && path.starts_with(KEYS) && path.size() > KEYS.size() &&
               kept.stored_keys.size() < STORED_KEYS_KEPT &&
               std::ranges::find(kept.stored_keys, path) == kept.stored_keys.end()) {
        kept.stored_keys.emplace_back(path);
    }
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
    // Shown as restic's own lines are: terminal control sequences taken out, and what
    // control is left (a tab, a line break of the body's own) escaped.
    const auto shown =
        text::quoted_excerpt(strip_terminal_controls(text::from_utf8_lossy(body)), FAILED_ANSWER_BODY_CHARS);
    if (!shown.empty()) {
        description += ": " + shown;
    }
    return description;
}

void RelayCalls::begin(const std::string& environment_id) {
    const std::lock_guard lock(mutex_);
    kept_.erase(environment_id);
}

void RelayCalls::answered(const RelayedCall& call, std::uint16_t status, std::string_view body,
                          std::span<const http_client_factory::FollowedRedirect> redirects) {
    const auto [environment_id, method, path, range] = call;
    const std::lock_guard lock(mutex_);
    auto& kept = find_or_add(environment_id);
    const bool redirected = !redirects.empty();
    if (reads_config(method, path)) {
        kept.config_status = redirected ? std::nullopt : std::optional<std::uint16_t>(status);
    }
    const bool succeeded = status >= 200 && status <= 299;
    if (method == "POST") note_upload(kept, path, redirected ? Upload::Unknown : succeeded ? Upload::Stored : Upload::Refused);
    if (!redirected && (succeeded || (status == 404 && absence_answers(method, path)))) {
        // Asked again and answered: restic has what it asked for.
        std::erase_if(kept.unanswered, [key = call_key(call)](const auto& u) { return u.first == key; });
        return;
    }
    keep_failure(kept, call, answer_description(method, path, status, body, redirects));
}

void RelayCalls::failed(const RelayedCall& call, const ErrorInfo& error) {
    const std::lock_guard lock(mutex_);
    auto& kept = find_or_add(call.environment_id);
    if (reads_config(call.method, call.path)) kept.config_status.reset();
    if (call.method == "POST") note_upload(kept, call.path, Upload::Unknown);
    keep_failure(kept, call,
                 fmt::format("the control plane call {} failed: {}", call_name(call.method, call.path), error.display()));
}

ControlPlaneAnswers& RelayCalls::find_or_add(std::string_view environment_id) {
    auto it = kept_.find(environment_id);
    if (it == kept_.end()) it = kept_.emplace(std::string(environment_id), ControlPlaneAnswers{}).first;
    return it->second;
}

ControlPlaneAnswers RelayCalls::answers(const std::string& environment_id) const {
    const std::lock_guard lock(mutex_);
    auto it = kept_.find(environment_id);
    return it == kept_.end() ? ControlPlaneAnswers{} : it->second;
}

}  // namespace morvane::host_core::backup
