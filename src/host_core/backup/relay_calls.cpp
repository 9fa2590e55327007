#include "host_core/backup/relay_calls.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/backup/terminal_text.hpp"
#include "http_client_factory/http_client.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace {

constexpr std::string_view CONFIG_PATH = "config";
constexpr std::string_view LOCKS = "locks/";
constexpr std::string_view KEYS = "keys/";
constexpr std::string_view SNAPSHOTS = "snapshots/";
constexpr std::string_view INDEX = "index/";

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

// An upload's outcome, for the uploads a failed `init` may have to take back and the
// snapshot a backup stored.
void note_upload(ControlPlaneAnswers& kept, const RelayedCall& call, Upload outcome) {
    const std::string_view path = call.path;
    const auto keep = [](std::vector<std::string>& kept_paths, std::string_view path) {
        if (kept_paths.size() < UPLOADS_KEPT && std::ranges::find(kept_paths, path) == kept_paths.end()) {
            kept_paths.emplace_back(path);
        }
        return std::ranges::find(kept_paths, path) != kept_paths.end();
    };
    const auto keep_bytes = [&] {
        if (call.body) kept.uploaded_bytes.insert_or_assign(std::string(path), std::string(*call.body));
    };
    if (path == CONFIG_PATH) {
        // Once stored, a later attempt that fails changes nothing.
        if (kept.config_upload != Upload::Stored) kept.config_upload = outcome;
        keep_bytes();
    } else if (path.starts_with(KEYS) && path.size() > KEYS.size()) {
        if (keep(kept.uploaded_keys, path)) keep_bytes();
    } else if (outcome == Upload::Stored && path.starts_with(SNAPSHOTS) && path.size() > SNAPSHOTS.size()) {
        keep(kept.stored_snapshots, path);
    }
}

// Whether a name listed in keys/ is one restic gives a key file: the SHA-256 of its bytes
// in hex. restic passes over any other name a listing gives, but looks for a key it is told
// to try first by fetching it, for a while, whatever the store answers.
bool key_file_name(std::string_view name) {
    constexpr std::size_t DIGEST_DIGITS = 64;
    return name.size() == DIGEST_DIGITS &&
           std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names a listing's body holds, in REST's second form ([{"name": ..., "size": ...}])
// or its first (["..."]); nothing for a body that is no whole listing.
std::optional<std::vector<std::string>> listing_names(std::string_view body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(value.size());
    for (const auto& entry : value) {
        const auto* name = entry.is_object() && entry.contains("name") ? &entry["name"] : &entry;
        if (!name->is_string()) return std::nullopt;
        names.push_back(name->get<std::string>());
    }
    return names;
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
    const auto [environment_id, method, path, range, length, sent] = call;
    const std::lock_guard lock(mutex_);
    auto& kept = find_or_add(environment_id);
    const bool redirected = !redirects.empty();
    if (reads_config(method, path)) {
        kept.config_status = redirected ? std::nullopt : std::optional<std::uint16_t>(status);
    }
    const bool succeeded = status >= 200 && status <= 299;
    if (method == "POST") note_upload(kept, call, redirected ? Upload::Unknown : succeeded ? Upload::Stored : Upload::Refused);
    const bool own_success = !redirected && succeeded;
    if (own_success && kept.listed.size() < LISTED_KEPT && is_listing(method, path) && (path == INDEX || path == SNAPSHOTS)) {
        for (auto& name : listing_names(body).value_or(std::vector<std::string>{})) {
            if (kept.listed.size() == LISTED_KEPT) break;
            kept.listed.push_back(std::string(path) + name);
        }
    }
    if (own_success && is_listing(method, path) && path == KEYS) {
        for (auto& name : listing_names(body).value_or(std::vector<std::string>{})) {
            if (kept.listed_keys.size() == LISTED_KEYS_KEPT) break;
            if (!key_file_name(name)) continue;
            auto key = std::string(path) + name;
            if (std::ranges::find(kept.listed_keys, key) == kept.listed_keys.end()) kept.listed_keys.push_back(std::move(key));
        }
    }
    if (auto guard = guards_.find(environment_id); guard != guards_.end()) {
        if (is_listing(method, path)) {
            const bool whole = !redirected && status == 200;
            check_listing(guard->second, path,
                          whole ? std::nullopt : std::optional(answer_description(method, path, status, body, redirects)),
                          body);
        } else if (own_success && method == "DELETE" && path.starts_with(SNAPSHOTS)) {
            guard->second.removed.emplace_back(path.substr(SNAPSHOTS.size()));
        }
    }
    if (own_success || (!redirected && status == 404 && absence_answers(method, path))) {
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
    if (call.method == "POST") note_upload(kept, call, Upload::Unknown);
    auto description =
        fmt::format("the control plane call {} failed: {}", call_name(call.method, call.path), error.display());
    if (auto guard = guards_.find(call.environment_id); guard != guards_.end() && is_listing(call.method, call.path)) {
        check_listing(guard->second, call.path, description, {});
    }
    keep_failure(kept, call, std::move(description));
}

void RelayCalls::unconfirmed(const RelayedCall& call, std::string description) {
    const std::lock_guard lock(mutex_);
    auto& kept = find_or_add(call.environment_id);
    // Not stored as far as the run can tell, yet the store may take it later.
    note_upload(kept, call, Upload::Unknown);
    keep_failure(kept, call, std::move(description));
}

void RelayCalls::check_listing(Guard& guard, std::string_view path, std::optional<std::string> failure,
                               std::string_view body) {
    if (guard.tripped) return;
    if (failure) {
        guard.tripped = std::move(failure);
        return;
    }
    if (path != SNAPSHOTS) return;
    const auto names = listing_names(body);
    if (!names) {
        guard.tripped = "the control plane's listing of snapshots/ could not be read whole";
        return;
    }
    for (const auto& needed : guard.needed) {
        const auto named = [&](const std::string& name) { return name.starts_with(needed); };
        if (std::ranges::none_of(*names, named) && std::ranges::none_of(guard.removed, named)) {
            guard.tripped = fmt::format("the control plane's listing of snapshots/ leaves out snapshot {}",
                                        text::quoted_excerpt(needed, FAILED_ANSWER_BODY_CHARS));
            return;
        }
    }
}

void RelayCalls::guard_removals(const std::string& environment_id, std::vector<std::string> needed) {
    const std::lock_guard lock(mutex_);
    guards_.insert_or_assign(environment_id, Guard{.needed = std::move(needed), .removed = {}, .tripped = std::nullopt});
}

void RelayCalls::unguard(const std::string& environment_id) {
    const std::lock_guard lock(mutex_);
    guards_.erase(environment_id);
}

void RelayCalls::note_uploads(const std::string& environment_id, UploadNote note) {
    const std::lock_guard lock(mutex_);
    upload_notes_.insert_or_assign(environment_id, std::move(note));
}

void RelayCalls::unnote_uploads(const std::string& environment_id) {
    const std::lock_guard lock(mutex_);
    upload_notes_.erase(environment_id);
}

RelayCalls::UploadNote RelayCalls::upload_note(std::string_view environment_id) const {
    const std::lock_guard lock(mutex_);
    const auto it = upload_notes_.find(environment_id);
    return it == upload_notes_.end() ? UploadNote{} : it->second;
}

std::optional<std::string> RelayCalls::refusal(const RelayedCall& call) const {
    if (call.method != "POST" && call.method != "DELETE") return std::nullopt;
    if (call.path.starts_with(LOCKS)) return std::nullopt;
    const std::lock_guard lock(mutex_);
    auto guard = guards_.find(call.environment_id);
    if (guard == guards_.end()) return std::nullopt;
    return guard->second.tripped;
}

void RelayCalls::upload_started(const RelayedCall& call) {
    const std::lock_guard lock(mutex_);
    ++under_way_[std::string(call.environment_id)];
    note_upload(find_or_add(call.environment_id), call, Upload::Unknown);
}

void RelayCalls::upload_ended(std::string_view environment_id) {
    const std::lock_guard lock(mutex_);
    auto it = under_way_.find(environment_id);
    if (it == under_way_.end()) return;
    if (--it->second == 0) under_way_.erase(it);
}

std::size_t RelayCalls::uploads_under_way(const std::string& environment_id) const {
    const std::lock_guard lock(mutex_);
    auto it = under_way_.find(environment_id);
    return it == under_way_.end() ? 0 : it->second;
}

ControlPlaneAnswers& RelayCalls::find_or_add(std::string_view environment_id) {
    auto it = kept_.find(environment_id);
    if (it == kept_.end()) it = kept_.emplace(std::string(environment_id), ControlPlaneAnswers{}).first;
    return it->second;
}

ControlPlaneAnswers RelayCalls::answers(const std::string& environment_id) const {
    const std::lock_guard lock(mutex_);
    auto it = kept_.find(environment_id);
    ControlPlaneAnswers answers = it == kept_.end() ? ControlPlaneAnswers{} : it->second;
    if (auto guard = guards_.find(environment_id); guard != guards_.end()) answers.removals_refused = guard->second.tripped;
    return answers;
}

}  // namespace morvane::host_core::backup
