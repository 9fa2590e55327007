/*
 * Builds JSON text by appending to one string as values, keys and brackets are announced. Values
 * and keys pass through value_prefix, which adds the comma and line break owed by the innermost
 * open level. The stack of levels also sets the indentation, so each begin needs its matching end.
 */
#include "json_record/writer.hpp"

#include "text/text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace morvane::json_record {

std::string Error::display() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

void Writer::value_prefix() {
    // A value after a key takes no comma or line break, because key() already wrote both through
    // string().
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.first) out_ += ',';
    level.first = false;
    if (pretty_) newline_indent();
}

void Writer::unsigned_integer(std::uint64_t v) {
    value_prefix();
    fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::signed_integer(std::int64_t v) {
    value_prefix();
    fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::number(double v) {
    // null() writes its own prefix; calling value_prefix first would put a stray comma after a
    // key.
    if (!std::isfinite(v)) return null();
    value_prefix();
    out_ += text::float_text(v);
}

void Writer::string(std::string_view v) {
    value_prefix();
    // Declared outside the branch because v may point into it until the loop ends.
    std::string lossy;
    if (!text::is_valid_utf8(v)) {
        lossy = text::from_utf8_lossy(v);
        v = lossy;
    }
    out_ += '"';
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (c < 0x20)
                    fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
                else
                    out_ += ch;
        }
    }
    out_ += '"';
}

void Writer::raw(std::string_view json) {
    value_prefix();
    out_ += json;
}

void Writer::begin_object() {
    value_prefix();
    out_ += '{';
    levels_.push_back({});
}

void Writer::key(std::string_view k) {
    string(k);
    out_ += pretty_ ? ": " : ":";
    // Set only after string(), whose value_prefix would otherwise clear it.
    after_key_ = true;
}

void Writer::end_object() {
    // Read before the pop discards it; the line break follows the pop, so the bracket aligns with
    // the outer level.
    const bool empty = levels_.back().first;
    levels_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += '}';
}

void Writer::begin_array() {
    value_prefix();
    out_ += '[';
    levels_.push_back({});
}

void Writer::end_array() {
    const bool empty = levels_.back().first;
    levels_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += ']';
}

void write_value(Writer& w, const std::string& v) { w.string(v); }
void write_value(Writer& w, bool v) { w.boolean(v); }
void write_value(Writer& w, double v) { w.number(v); }
void write_value(Writer& w, float v) { w.number(static_cast<double>(v)); }
void write_value(Writer& w, const RawJson& v) { w.raw(v.text); }

Expected<void> write_value(Writer& w, const std::filesystem::path& v) {
    const std::string& native = v.native();
    // Refused, not repaired as in string(), since replacement characters would name another path.
    if (!text::is_valid_utf8(native)) return std::unexpected(Error{"path contains invalid UTF-8 characters"});
    w.string(native);
    return {};
}

}  // namespace morvane::json_record
