#pragma once
// What the auth forward turned away or could not pass on between two turns of the
// supervisor. The forwards' tasks count as it happens; each turn takes the counts, logs
// them and shows them in the builder's status, so that an operator learns both that the
// builder-loop's queries fail and that another process keeps knocking on its port.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace morvane::host_core::builder {

struct AuthForwardReport {
    // Connections the builder-loop did not make, closed as they came, those whose maker had
    // already closed its end included, and the user whose socket made the last of them,
    // where the socket table still named one.
    std::size_t refused = 0;
    std::optional<uid_t> refused_uid;
    // The builder-loop's own queries that were closed unanswered, and why the last was.
    std::size_t unanswered = 0;
    std::string unanswered_reason;

    bool operator==(const AuthForwardReport&) const = default;
};

// The counts, shared by the forwards' tasks and the supervisor's turn on any threads.
class AuthForwardTally {
public:
    void refused(std::optional<uid_t> uid);
    // `count` refused at once; `uid` the user of the last whose maker was still there.
    void refused(std::size_t count, std::optional<uid_t> uid);
    void unanswered(std::string reason);
    // The counts since the last call, which start again from nothing.
    AuthForwardReport take();

private:
    std::mutex mutex_;
    AuthForwardReport report_;
};

// "{n} of the builder-loop's authorization queries not passed on: {reason}" and "closed {n}
// connections to port {port} not made by the builder-loop (the last from uid {uid})",
// joined by "; " when both happened; absent when nothing did.
std::optional<std::string> auth_forward_problem(const AuthForwardReport& report, std::uint16_t port);

struct Inner;

// Takes the report of the forwards held in `inner`, if any: a report with something in it
// is logged and becomes the last error, and the first turn with nothing to report clears
// it again (unless another error has taken its place).
void note_auth_forward(Inner& inner, std::uint16_t port);

}  // namespace morvane::host_core::builder
