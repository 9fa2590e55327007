/*
 * Runs two macOS command-line tools as children of the daemon. For the idle time, ioreg is started
 * with its output captured, polled against a deadline, and its text handed to a parser that turns
 * nanoseconds into whole seconds. For the wake lock, a caffeinate child lives in a slot the caller
 * owns: holding refills the slot once its child has ended, releasing empties it and collects the
 * child. A tool that cannot be started leaves the idle time unknown or the slot empty.
 */
#include "host_core/builder/platform.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "host_core/builder/strings.hpp"
#include "host_core/launch/launch.hpp"
#include "log_init/log.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace {

constexpr std::string_view HID_IDLE_MARKER = "\"HIDIdleTime\" = ";

// A tool of the host system, on the daemon's own PATH; it needs nothing of the daemon's
// environment.
schema_error::Result<Child> start_system_tool(std::string_view name, std::vector<std::string> args, bool capture_out) {
    auto program = launch::find_on_path(name, daemon_path());
    if (!program.found) {
        if (!program.refused.empty()) return schema_error::fail("refused " + program.refusals());
        return schema_error::fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
    launch::Launch command(std::move(*program.found), std::move(args));
    return start_child(std::move(command), capture_out);
}

// Accepts one leading plus and then digits alone: "+15" gives 15, while "", "+", "-1" and "15 ms"
// give nothing. A value beyond 64 bits is refused instead of wrapping.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_hid_idle_secs(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        auto line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // On a last line without a newline, end is the text's size, so start becomes one more than
        // it and the loop ends.
        start = end + 1;
        const auto marker = line.find(HID_IDLE_MARKER);
        if (marker == std::string_view::npos) continue;
        if (const auto nanos = parse_decimal(trim_whitespace(line.substr(marker + HID_IDLE_MARKER.size())))) {
            // Integer division drops the fraction: 2999999999 ns gives 2. A marker whose value
            // does not parse lets the search go on to later lines.
            return *nanos / 1'000'000'000;
        }
    }
    return std::nullopt;
}

Task<std::optional<std::uint64_t>> owner_idle_secs(const Clock& clock) {
    auto child = start_system_tool("ioreg", {"-r", "-d", "1", "-c", "IOHIDSystem"}, true);
    if (!child) co_return std::nullopt;
    const auto deadline = clock.now() + OWNER_IDLE_LIMIT;
    while (true) {
        // Draining on each turn keeps a full pipe from blocking ioreg before it can exit. Both the
        // exit and the end of output are awaited, since text may still sit in the pipe after the
        // process has ended.
        const bool closed = child->drain_output();
        auto status = child->try_wait();
        if (!status) co_return std::nullopt;
        if (*status && closed) break;
        // Dropping the child on the way out kills it.
        if (clock.now() >= deadline) co_return std::nullopt;
        co_await runtime::sleep_for(std::chrono::milliseconds(20));
    }
    co_return parse_hid_idle_secs(text::from_utf8_lossy(child->output()));
}

void hold_wake_lock(std::optional<Child>& wake_lock) {
    if (wake_lock) {
        auto status = wake_lock->try_wait();
        // A failed look at the child is treated like a running one, so no second caffeinate is
        // started beside it.
        if (!status || !*status) return;
    }
    // With -w and the daemon's own id, caffeinate ends by itself when the daemon does, even if the
    // daemon had no chance to kill it.
    auto child = start_system_tool("caffeinate", {"-i", "-w", fmt::format("{}", ::getpid())}, false);
    if (!child) {
        wake_lock.reset();
        MORVANE_WARN("caffeinate unavailable; the host may idle-sleep", {{"error", child.error().display()}});
        return;
    }
    wake_lock = std::move(*child);
}

Task<void> release_wake_lock(std::optional<Child>& wake_lock) {
    if (!wake_lock) co_return;
    // The slot is emptied before the wait can suspend, so other code that looks at it meanwhile
    // finds no lock held.
    Child child = std::move(*wake_lock);
    wake_lock.reset();
    if (!child.kill(SIGKILL)) (void)co_await child.wait();
}

}  // namespace morvane::host_core::builder
