/*
 * Counts what happens on the builder-loop's ports and turns the counts into status texts and log
 * events. The tallies add up under their own mutex, and `take` swaps the report for an empty one,
 * so each event is reported once. The problem functions only format a report they are given.
 * `note_forwards` joins the two: it takes the reports, logs them per port and keeps the last error
 * in step.
 */
#include "host_core/builder/link/forward_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "host_core/builder/state.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {

// An unknown user leaves the earlier uid standing, so the uid shown may belong to an earlier
// connection than the last one counted.
void AuthForwardTally::refused(std::optional<uid_t> uid) {
    const std::lock_guard lock(mutex_);
    ++report_.refused;
    if (uid) report_.refused_uid = uid;
}

// The early return also keeps a call with nothing refused from changing the remembered uid.
void AuthForwardTally::refused(std::size_t count, std::optional<uid_t> uid) {
    if (count == 0) return;
    const std::lock_guard lock(mutex_);
    report_.refused += count;
    if (uid) report_.refused_uid = uid;
}

// Only the newest reason is kept, next to a count that covers all of them.
void AuthForwardTally::unanswered(std::string reason) {
    const std::lock_guard lock(mutex_);
    ++report_.unanswered;
    report_.unanswered_reason = std::move(reason);
}

void LoopPortTally::found(std::size_t count, std::optional<uid_t> uid, bool closed) {
    if (count == 0) return;
    const std::lock_guard lock(mutex_);
    report_.found += count;
    // The count was already added, so `found == count` holds only for the first batch since the
    // last `take`. Three closed and then two not closed give 5 found and `closed` false; one more
    // closed batch leaves it false.
    if (uid) report_.uid = uid;
    // Closed only when every one counted was.
    report_.closed = (report_.found == count || report_.closed) && closed;
}

void LoopPortTally::rejected(std::uint64_t count) {
    const std::lock_guard lock(mutex_);
    report_.rejected += count;
}

// Kept outside the report because it is a state, not a count: it must outlast `take`, which resets
// the report.
void LoopPortTally::walled(bool up) {
    const std::lock_guard lock(mutex_);
    walled_ = up;
}

void AuthForwardTally::left_waiting(std::size_t limit) {
    const std::lock_guard lock(mutex_);
    report_.left_waiting_at = limit;
}

// Resetting `found` to 0 also makes the next batch a first one again for the `closed` rule.
LoopPortReport LoopPortTally::take() {
    const std::lock_guard lock(mutex_);
    LoopPortReport report = std::exchange(report_, {});
    report.walled = walled_;
    return report;
}

AuthForwardReport AuthForwardTally::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(report_, {});
}

// Each part is added only for a nonzero count. With 3 refused, uid 1001 and port 9000 and nothing
// else, the text is "closed 3 connections to port 9000 not made by the builder-loop (the last from
// uid 1001)".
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
    if (report.left_waiting_at != 0) {
        if (!text.empty()) text += "; ";
        text += fmt::format("connections to port {} left waiting: no descriptor to spare under the daemon's limit of {}",
                            port, report.left_waiting_at);
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<PortProblem> forwards_problems(const ForwardsReport& report) {
    std::vector<PortProblem> problems;
    if (auto auth = auth_forward_problem(report.auth, report.auth_port)) {
        problems.push_back({"home builder auth connections not passed on", report.auth_port, std::move(*auth)});
    }
    std::vector<std::string> held;
    if (auto refused = auth_forward_problem(report.builder_port, report.builder_port_number)) {
        held.push_back(std::move(*refused));
    }
    // A lasting condition rather than a count, so it is reported again on each turn until it
    // clears.
    if (!report.builder_port_elsewhere.empty()) held.push_back(report.builder_port_elsewhere);
    if (!held.empty()) {
        problems.push_back(
            {"home builder port connections refused", report.builder_port_number, fmt::format("{}", fmt::join(held, "; "))});
    }
    const std::uint16_t loop_port = report.loop_port_number;
    std::vector<std::string> loop;
    if (report.loop_port.rejected != 0) {
        loop.push_back(fmt::format("reset {} connections to port {} not made by the daemon", report.loop_port.rejected,
                                   loop_port));
    }
    if (report.loop_port.found != 0) {
        std::string text = fmt::format("{} {} connections to port {} not made by the daemon",
                                       report.loop_port.closed ? "closed" : "found", report.loop_port.found, loop_port);
        if (report.loop_port.uid) text += fmt::format(" (the last from uid {})", *report.loop_port.uid);
        // Mentioned only along with connections that were found; a missing wall alone produces no
        // problem.
        if (!report.loop_port.walled) text += fmt::format(", port {} not walled", loop_port);
        loop.push_back(std::move(text));
    }
    if (!loop.empty()) {
        problems.push_back(
            {"home builder-loop port connections not made by the daemon", loop_port, fmt::format("{}", fmt::join(loop, "; "))});
    }
    return problems;
}

std::optional<std::string> forwards_problem(const ForwardsReport& report) {
    std::vector<std::string> texts;
    for (PortProblem& problem : forwards_problems(report)) texts.push_back(std::move(problem.text));
    if (texts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(texts, "; "));
}

// Must be the only taker of the reports: counts taken elsewhere would be missing here, and the
// turn could look quiet and clear an error that still matters.
void note_forwards(Inner& inner) {
    std::vector<std::string> texts;
    // The exposure goes into the status text but is not logged here.
    if (inner.exposure) texts.push_back(*inner.exposure);
    if (inner.forwards) {
        for (PortProblem& problem : forwards_problems(inner.forwards->take_reports())) {
            MORVANE_WARN(problem.message, {{"port", problem.port}, {"error", problem.text}});
            texts.push_back(std::move(problem.text));
        }
    }
    if (!texts.empty()) {
        const std::string problem = fmt::format("{}", fmt::join(texts, "; "));
        inner.last_error = problem;
        // The same text is stored twice so that a later quiet turn can tell whether `last_error`
        // is still the one set here.
        inner.auth_forward_error = problem;
    } else if (inner.auth_forward_error) {
        // If another error has replaced the text since, the two differ and that newer error stays;
        // only the remembered copy is dropped.
        if (inner.last_error == inner.auth_forward_error) inner.last_error.reset();
        inner.auth_forward_error.reset();
    }
}

}  // namespace morvane::host_core::builder
