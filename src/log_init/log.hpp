#pragma once
// The process-wide structured logger.
//
// Installed once, first thing in main, with `init_from_env()`:
//   RUST_LOG     which events pass (see filter.hpp); unset or unreadable: "info"
//   LOG_FORMAT   "json"/"JSON": JSON lines; "text"/"pretty"/"plain": compact text;
//                otherwise JSON exactly when standard error is not a terminal
// Lines go to standard output; text carries colour exactly when standard error is a
// terminal. A text field shows at most `text::SHOWN_TEXT_CHARS` characters of its value,
// then its length (text::excerpt), so one line stays a few KiB whatever it quotes.
//
// Emitting, from code inside a namespace that names its module path:
//   namespace morvane::host_core::run {
//   constexpr std::string_view log_target = "morvane_host_core::run";
//   ...
//   MORVANE_INFO("host tick failed", {{"error", err}, {"turn", n}});
//   MORVANE_WARN("rejected assignment");
// The macros find `log_target` by ordinary name lookup, so the innermost declaration
// wins; `morvane::log_target` ("morvane") is the catch-all. Fields are built only when
// the event passes the filter.

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "log_init/event.hpp"
#include "log_init/filter.hpp"
#include "log_init/layer.hpp"

namespace morvane {
inline constexpr std::string_view log_target = "morvane";
}  // namespace morvane

namespace morvane::log_init {

// A filter and an output layer.
class Logger {
public:
    Logger(Filter filter, Layer layer);
    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
    void log(const Event& event) const;
    std::optional<Level> most_verbose() const { return filter_.most_verbose(); }

private:
    Filter filter_;
    Layer layer_;
};

// Builds the filter from RUST_LOG and calls `init_with_filter`.
void init_from_env();

// Installs a logger with `filter` and the layer from `fmt_layer()` as the process-wide
// default. Does nothing when one is already installed.
void init_with_filter(Filter filter);

// Installs `logger` as the process-wide default; false when one is already installed.
bool install(std::unique_ptr<Logger> logger);

// The output layer the environment asks for.
Layer fmt_layer();

// True for JSON lines, false for compact text.
bool want_json_logs();

// Whether an event would be written by the installed logger (false when none is).
bool enabled(Level level, std::string_view target);

// Writes an event through the installed logger, when there is one and it passes.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace morvane::log_init

#define MORVANE_LOG(level, ...)                                              \
    do {                                                                     \
        if (::morvane::log_init::enabled((level), log_target)) {             \
            ::morvane::log_init::emit((level), log_target, __VA_ARGS__);     \
        }                                                                    \
    } while (false)

#define MORVANE_TRACE(...) MORVANE_LOG(::morvane::log_init::Level::Trace, __VA_ARGS__)
#define MORVANE_DEBUG(...) MORVANE_LOG(::morvane::log_init::Level::Debug, __VA_ARGS__)
#define MORVANE_INFO(...) MORVANE_LOG(::morvane::log_init::Level::Info, __VA_ARGS__)
#define MORVANE_WARN(...) MORVANE_LOG(::morvane::log_init::Level::Warn, __VA_ARGS__)
#define MORVANE_ERROR(...) MORVANE_LOG(::morvane::log_init::Level::Error, __VA_ARGS__)
