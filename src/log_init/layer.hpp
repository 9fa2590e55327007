#pragma once
// The output layer: turns an event into one line and writes it.
//
// JSON lines hold, in this order, "timestamp" (RFC 3339 UTC with microseconds),
// "level" (upper case), "message", the named fields at the top level, and "target":
//   {"timestamp":"2026-01-31T08:15:00.000000Z","level":"INFO","message":"tick","turn":3,"target":"morvane_host_core::run"}
// Text lines are compact, with ANSI colour when asked for:
//   2026-01-31T08:15:00.000000Z  INFO morvane_host_core::run: tick turn=3
// Either way an event is exactly one line: line breaks inside texts are escaped.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "log_init/event.hpp"

namespace morvane::log_init {

enum class Format { Json, Text };

class Layer {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Receives one whole line, line feed included.
    using Sink = std::function<void(std::string_view line)>;

    // Writes to standard output with the system clock. Colour applies to text only.
    Layer(Format format, bool colour);

    // For tests and tools: a fixed clock, or lines collected somewhere else.
    Layer& with_clock(Clock clock);
    Layer& with_sink(Sink sink);

    Format format() const { return format_; }
    bool colour() const { return colour_; }

    std::string render(const Event& event) const;
    void write(const Event& event) const;

private:
    Format format_;
    bool colour_;
    Clock clock_;
    Sink sink_;
};

// Writes one line to standard output in a single locked stdio write and flush, so that
// lines from several threads never interleave and stay in order with what commands print.
// A failed write is reported once on standard error; logging carries on.
void write_stdout_line(std::string_view line);

}  // namespace morvane::log_init
