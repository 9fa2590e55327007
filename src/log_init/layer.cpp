/*
 * Renders an event as a JSON or text line and hands it to a sink, by default standard output.
 * `write` calls `render`, which reads the clock once and picks the renderer by format; both
 * renderers append piece by piece to one string that ends in a line feed. Text field values are
 * first cut by `text::excerpt`, while the message is written at full length. The layer takes no
 * lock around its clock and sink, so replacements must cope with as many threads as call `write`.
 */
#include "log_init/layer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "text/text.hpp"

namespace morvane::log_init {
namespace {

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// Repairs the UTF-8 first, then escapes. Controls of two or more bytes are handled whole ahead of
// the switch, which looks at single bytes and would not recognise them; one-byte controls are left
// to the switch.
void append_json_string(std::string& out, std::string_view raw) {
    const std::string s = text::from_utf8_lossy(raw);
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A C1 control, a line separator or a bidirectional override is valid in a JSON
        // string, and a terminal showing the line acts on it.
        if (const std::size_t n = text::control_at(s, i); n >= 2) {
            out += text::escape_controls(std::string_view(s).substr(i, n), true);
            // The loop header adds the last step, so a three-byte control moves `i` by 2 here and
            // by 1 there.
            i += n - 1;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_json_value(std::string& out, const FieldValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                append_json_string(out, text::excerpt(v, text::SHOWN_TEXT_CHARS));
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no notation for infinity or NaN, so those become null.
                out += std::isfinite(v) ? text::float_text(v) : "null";
            } else {
                out += fmt::to_string(v);
            }
        },
        value.get());
}

// Message text on a text line: control characters (C0, DEL, C1) escaped so the event stays
// one line and the terminal acts on none of them.
void append_plain(std::string& out, std::string_view raw) {
    const std::string s = text::from_utf8_lossy(raw);
    for (std::size_t i = 0; i < s.size();) {
        // `control_at` gives 0 for an ordinary byte; the minimum of 1 keeps the loop moving.
        const std::size_t n = std::max<std::size_t>(text::control_at(s, i), 1);
        const std::string_view c = std::string_view(s).substr(i, n);
        if (n == 1 && text::control_at(s, i) == 0) {
            out += c;
        } else {
            const std::string quoted = text::escape_quoted(c);
            // Takes the escaped text without its first and last character, the surrounding quotes;
            // the subtraction needs a result of at least two characters.
            out.append(quoted, 1, quoted.size() - 2);
        }
        i += n;
    }
}

// A text field value is shown bare when it is one plain word, quoted otherwise.
void append_text_value(std::string& out, const FieldValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                const std::string s = text::from_utf8_lossy(text::excerpt(v, text::SHOWN_TEXT_CHARS));
                // An empty text is quoted, so that the equals sign is not left with nothing after
                // it. A space or equals sign inside a bare value would blur where the field ends.
                bool bare = !s.empty();
                for (std::size_t i = 0; bare && i < s.size(); ++i) {
                    bare = s[i] != ' ' && s[i] != '"' && s[i] != '\\' && s[i] != '=' && text::control_at(s, i) == 0;
                }
                out += bare ? s : text::escape_quoted(s);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                out += text::float_text(v);
            } else {
                out += fmt::to_string(v);
            }
        },
        value.get());
}

std::string render_json(const Event& e, std::chrono::system_clock::time_point now) {
    std::string out = "{\"timestamp\":";
    append_json_string(out, text::rfc3339_micros(now));
    out += ",\"level\":";
    append_json_string(out, level_name(e.level));
    out += ",\"message\":";
    append_json_string(out, e.message);
    for (const auto& f : e.fields) {
        out += ',';
        append_json_string(out, f.name);
        out += ':';
        append_json_value(out, f.value);
    }
    out += ",\"target\":";
    append_json_string(out, e.target);
    out += "}\n";
    return out;
}

std::string render_text(const Event& e, std::chrono::system_clock::time_point now, bool colour) {
    const auto paint = [&](std::string& out, std::string_view style, std::string_view s) {
        if (colour) out += style;
        out += s;
        if (colour) out += RESET;
    };
    std::string out;
    paint(out, DIM, text::rfc3339_micros(now));
    out += ' ';
    // Padding comes before painting, so colour codes do not count towards the width: INFO gains
    // one leading space and lines up with ERROR.
    paint(out, level_colour(e.level), fmt::format("{:>5}", level_name(e.level)));
    out += ' ';
    paint(out, DIM, text::from_utf8_lossy(e.target) + ":");
    out += ' ';
    append_plain(out, e.message);
    for (const auto& f : e.fields) {
        out += ' ';
        paint(out, ITALIC, text::from_utf8_lossy(f.name));
        paint(out, DIM, "=");
        append_text_value(out, f.value);
    }
    out += '\n';
    return out;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

FieldValue::FieldValue(const std::filesystem::path& p) : value_(text::from_utf8_lossy(p.native())) {}

// Colour is masked by the format here, so `colour()` is false for a JSON layer whatever was
// passed.
Layer::Layer(Format format, bool colour)
    : format_(format),
      colour_(format == Format::Text && colour),
      clock_([] { return std::chrono::system_clock::now(); }),
      sink_(write_stdout_line) {}

Layer& Layer::with_clock(Clock clock) {
    clock_ = std::move(clock);
    return *this;
}

Layer& Layer::with_sink(Sink sink) {
    sink_ = std::move(sink);
    return *this;
}

std::string Layer::render(const Event& event) const {
    const auto now = clock_();
    return format_ == Format::Json ? render_json(event, now) : render_text(event, now, colour_);
}

void Layer::write(const Event& event) const { sink_(render(event)); }

void write_stdout_line(std::string_view line) {
    static std::atomic<bool> reported{false};
    flockfile(stdout);
    // The flush runs only after a full write, and it is what brings a failure of the buffered
    // output to light now rather than on a later line.
    const bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    // Saved at once, because the calls below may change errno before the message is formatted.
    const int err = errno;
    // The stream's error indicator stays set until it is cleared, so one failed line would
    // otherwise still mark the stream for later users.
    if (!ok) clearerr(stdout);
    funlockfile(stdout);
    // `exchange` returns the old value, so of several failing threads just one sees false and
    // prints.
    if (!ok && !reported.exchange(true)) {
        std::fprintf(stderr, "failed to write a log line to standard output: %s\n", std::strerror(err));
    }
}

}  // namespace morvane::log_init
