#pragma once
// What the ports the daemon holds for the builder-loop turned away or could not pass on
// between two turns of the supervisor: the auth forward, the builder port (where nothing is
// ever passed on) and the connections to the builder-loop's own port that the daemon did
// not make. The forwards' tasks count as it happens; each turn takes the counts, logs them
// and shows them in the builder's status, so that an operator learns both that the
// builder-loop's queries fail and that another process keeps knocking on its ports.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // The daemon's descriptor limit, when connections were left waiting in the port's queue
    // for want of descriptors to spare beyond those kept for its own work; 0 when none were.
    std::size_t left_waiting_at = 0;

    bool operator==(const AuthForwardReport&) const = default;
};

// Connections to the builder-loop's own port that the daemon did not make: those its wall
// reset before they reached the port, and those seen in the socket table, `closed` when
// the daemon ended them.
struct LoopPortReport {
    std::uint64_t rejected = 0;
    std::size_t found = 0;
    std::optional<uid_t> uid;  // the user of the last one found
    bool closed = false;
    bool walled = false;  // the wall is up

    bool operator==(const LoopPortReport&) const = default;
};

// Everything the forwards counted since the last turn, with the ports it was counted on.
struct ForwardsReport {
    AuthForwardReport auth;
    std::uint16_t auth_port = 0;
    AuthForwardReport builder_port;  // only `refused` counts there: nothing is passed on
    std::uint16_t builder_port_number = 0;
    // Why the daemon could not hold the builder port ("port {port} is held by another
    // process (uid {uid})"), for as long as that lasts; empty while it holds it.
    std::string builder_port_elsewhere;
    LoopPortReport loop_port;
    std::uint16_t loop_port_number = 0;
};

// The counts, shared by the forwards' tasks and the supervisor's turn on any threads.
class AuthForwardTally {
public:
    void refused(std::optional<uid_t> uid);
    // `count` refused at once; `uid` the user of the last whose maker was still there.
    void refused(std::size_t count, std::optional<uid_t> uid);
    void unanswered(std::string reason);
    // Connections were left in the queue: the daemon had no descriptor to spare under `limit`.
    void left_waiting(std::size_t limit);
    // The counts since the last call, which start again from nothing.
    AuthForwardReport take();

private:
    std::mutex mutex_;
    AuthForwardReport report_;
};

// "{n} of the builder-loop's authorization queries not passed on: {reason}", "closed {n}
// connections to port {port} not made by the builder-loop (the last from uid {uid})" and
// "connections to port {port} left waiting: no descriptor to spare under the daemon's limit
// of {limit}", joined by "; " where more than one happened; absent when nothing did.
std::optional<std::string> auth_forward_problem(const AuthForwardReport& report, std::uint16_t port);

// The counts of the builder-loop's own port, shared by the task that looks at it and the
// supervisor's turn.
class LoopPortTally {
public:
    // `count` more found; `uid` the user of the last; `closed` when the daemon ended them.
    void found(std::size_t count, std::optional<uid_t> uid, bool closed);
    // `count` more reset by the wall.
    void rejected(std::uint64_t count);
    // Whether the wall is up, from now on.
    void walled(bool up);
    LoopPortReport take();

private:
    std::mutex mutex_;
    LoopPortReport report_;
    bool walled_ = false;
};

// What one port counted, for the status and for a log event of its own that names the port.
struct PortProblem {
    std::string_view message;  // the log event's
    std::uint16_t port = 0;
    std::string text;
};

// The auth port's: `auth_forward_problem`, logged as "home builder auth connections not
// passed on". The builder port's: `auth_forward_problem` and why the builder port is not
// held, logged as "home builder port connections refused". The builder-loop's own port's:
// "reset {n} connections to port {port} not made by the daemon" (by its wall) and
// "{closed|found} {n} connections to port {port} not made by the daemon (the last from uid
// {uid})", the latter followed by ", port {port} not walled" when it is not, logged as
// "home builder-loop port connections not made by the daemon". Only the ports where
// something happened, in that order.
std::vector<PortProblem> forwards_problems(const ForwardsReport& report);

// The texts of `forwards_problems` joined by "; "; absent when nothing happened.
std::optional<std::string> forwards_problem(const ForwardsReport& report);

struct Inner;

// Takes the reports of the forwards held in `inner`, if any, and logs each port's on its
// own; what they say, after where the builder-loop listens beyond loopback
// (`Inner::exposure`), becomes the last error, and the first turn with nothing to say
// clears it again (unless another error has taken its place).
void note_forwards(Inner& inner);

}  // namespace morvane::host_core::builder
