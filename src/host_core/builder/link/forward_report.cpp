#include "host_core/builder/link/forward_report.hpp"

#include <fmt/format.h>

#include "host_core/builder/state.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {

void AuthForwardTally::refused(std::optional<uid_t> uid) {
    const std::lock_guard lock(mutex_);
    ++report_.refused;
    if (uid) report_.refused_uid = uid;
}

void AuthForwardTally::refused(std::size_t count, std::optional<uid_t> uid) {
    if (count == 0) return;
    const std::lock_guard lock(mutex_);
    report_.refused += count;
    if (uid) report_.refused_uid = uid;
}

void AuthForwardTally::unanswered(std::string reason) {
    const std::lock_guard lock(mutex_);
    ++report_.unanswered;
    report_.unanswered_reason = std::move(reason);
}

AuthForwardReport AuthForwardTally::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(report_, {});
}

std::optional<std::string> auth_forward_problem(const AuthForwardReport& report, std::uint16_t port) {
    std::string text;
    if (report.unanswered != 0) {
        text = fmt::format("{} of the builder-loop's authorization queries not passed on: {}", report.unanswered,
                           report.unanswered_reason);
    }
    if (report.refused != 0) {
        if (!text.empty()) text += "; ";
        text += fmt::format("closed {} connections to port {} not made by the builder-loop", report.refused, port);
        if (report.refused_uid) text += fmt::format(" (the last from uid {})", *report.refused_uid);
    }
    if (text.empty()) return std::nullopt;
    return text;
}

void note_auth_forward(Inner& inner, std::uint16_t port) {
    const auto problem = inner.forwards ? auth_forward_problem(inner.forwards->take_report(), port) : std::nullopt;
    if (problem) {
        MORVANE_WARN("home builder auth connections not passed on", {{"error", *problem}});
        inner.last_error = problem;
        inner.auth_forward_error = problem;
    } else if (inner.auth_forward_error) {
        if (inner.last_error == inner.auth_forward_error) inner.last_error.reset();
        inner.auth_forward_error.reset();
    }
}

}  // namespace morvane::host_core::builder
