#pragma once
// What the control plane answered to the calls the backup relay made for one environment's
// repository, kept for the restic run that watches them: restic reports a failed call in
// its own words (a 500, a refused redirect and a missing repository all read "unable to
// open config file"), the relay knows what the control plane said.
//
//   calls->begin("env-1");                    // a restic run of env-1 starts
//   ... restic's calls go through the relay, which records each outcome ...
//   auto answers = calls->answers("env-1");   // after the run
//   if (answers.config_status == 404) ...     // the repository does not exist
//
// Only the control plane's own 404 to the call for `config` says that the repository does
// not exist: a 404 that came after a redirect is another URL's answer, kept as a failure.
//
// Shared by the relay (which records) and the runs (which read); safe to use from any
// thread. Runs of one environment are made one after another, so one record per
// environment serves.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http_client_factory/http_client.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

// Longest body text of a failed answer kept for its description.
inline constexpr std::size_t FAILED_ANSWER_BODY_CHARS = 200;

struct ControlPlaneAnswers {
    // The status of the control plane's own answer to the last call on the repository's
    // config file; absent when no call on it was answered (none was made, the last one
    // failed, or its answer came after a redirect, from elsewhere than the call's URL).
    std::optional<std::uint16_t> config_status;
    // The first call that did not succeed, described: "the control plane answered {method}
    // {path} with {status}[ after a redirect ({status}) to {target}][: {body}]" for a status
    // other than 2xx and a 404 of the call's own URL that is no listing, "the control plane
    // call {method} {path} failed: {error}" for one that brought no usable answer.
    std::optional<std::string> failure;
    // Listings (GET of a path ending in '/') whose last call did not succeed, by path, each
    // described as `failure` is. restic may take a listing that failed, even with 404,
    // for an empty one and exit with 0.
    std::map<std::string, std::string, std::less<>> failed_listings;

    bool operator==(const ControlPlaneAnswers&) const = default;
};

// "the control plane answered {method} {path} with {status}[ after a redirect ({status}) to
// {target}][: {body}]", the body cut to FAILED_ANSWER_BODY_CHARS and without terminal control.
std::string answer_description(std::string_view method, std::string_view path, std::uint16_t status,
                               std::string_view body,
                               std::span<const http_client_factory::FollowedRedirect> redirects = {});

class RelayCalls {
public:
    // A run of `environment_id` starts: what was kept of its calls is forgotten.
    void begin(const std::string& environment_id);
    // One call's answer: its status, the start of its body (nothing of a HEAD call's) and
    // the redirects that led to it.
    void answered(const std::string& environment_id, std::string_view method, std::string_view path,
                  std::uint16_t status, std::string_view body,
                  std::span<const http_client_factory::FollowedRedirect> redirects = {});
    // One call that brought no usable answer.
    void failed(const std::string& environment_id, std::string_view method, std::string_view path,
                const ErrorInfo& error);
    // What was kept of `environment_id`'s calls since its run began.
    ControlPlaneAnswers answers(const std::string& environment_id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ControlPlaneAnswers, std::less<>> kept_;
};

}  // namespace morvane::host_core::backup
