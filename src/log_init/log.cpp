/*
 * Holds one process-wide logger behind an atomic pointer, plus an atomic minimum level as a cheap
 * first test. Start-up reads the environment, builds a filter and a layer and passes them to
 * `install`; afterwards `enabled` and `emit` load the pointer and forward to the logger. The
 * pointer goes from null to a logger once and is not reset, so readers need no lock or reference
 * count.
 */
#include "log_init/log.hpp"

#include <cstdlib>
#include <unistd.h>

#include "text/text.hpp"

namespace morvane::log_init {
namespace {

// The installed logger lives until the process ends, so events emitted by any thread
// while the process exits still find it.
std::atomic<Logger*> installed{nullptr};

// Levels below this one are dropped before the filter is even asked; 5 drops all.
constexpr int NOTHING_PASSES = 5;
std::atomic<int> least_level{NOTHING_PASSES};

}  // namespace

Logger::Logger(Filter filter, Layer layer) : filter_(std::move(filter)), layer_(std::move(layer)) {}

void Logger::log(const Event& event) const {
    if (filter_.enabled(event.level, event.target)) layer_.write(event);
}

// The global pointer takes ownership only when the exchange succeeds; on failure the unique_ptr
// frees the rejected logger. The argument must not be null.
bool install(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    const auto most = logger->most_verbose();
    if (!installed.compare_exchange_strong(expected, logger.get())) return false;
    // Until this store, `enabled` still turns every level down, so events checked in that gap are
    // dropped.
    least_level.store(most ? static_cast<int>(*most) : NOTHING_PASSES);
    logger.release();
    return true;
}

void init_from_env() {
    std::optional<Filter> filter;
    if (const char* value = std::getenv("RUST_LOG"); value && text::is_valid_utf8(value)) {
        filter = Filter::parse(value);
    }
    init_with_filter(filter ? std::move(*filter) : Filter::fallback());
}

void init_with_filter(Filter filter) {
    if (installed.load() != nullptr) return;
    install(std::make_unique<Logger>(std::move(filter), fmt_layer()));
}

bool want_json_logs() {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    if (const char* value = std::getenv("LOG_FORMAT")) {
        const std::string_view v = value;
        if (v == "json" || v == "JSON") return true;
        if (v == "text" || v == "pretty" || v == "plain") return false;
    }
    return !terminal;
}

Layer fmt_layer() {
    if (want_json_logs()) return Layer(Format::Json, false);
    return Layer(Format::Text, ::isatty(STDERR_FILENO) == 1);
}

bool enabled(Level level, std::string_view target) {
    // With the filter "info" the threshold is 2, so Debug (1) returns without any target
    // comparison.
    if (static_cast<int>(level) < least_level.load(std::memory_order_relaxed)) return false;
    const Logger* logger = installed.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const Logger* logger = installed.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    logger->log(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace morvane::log_init
