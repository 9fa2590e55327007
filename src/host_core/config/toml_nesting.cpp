// A single pass over the text that knows just enough of TOML's grammar to tell keys from
// values: strings and comments are skipped whole, a key is looked for at the start of a
// line (outside arrays) and after "{" or "," inside an inline table, and brackets and
// braces in values open one level each. Anything it does not recognise it steps over;
// the parser reports what is wrong with such a text.

#include "host_core/config/toml_nesting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace morvane::host_core::config {

namespace {

bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Ends a run of value characters (a number, a date, a boolean).
bool delimiter(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#' || c == ',' || c == '=' || c == '[' ||
           c == ']' || c == '{' || c == '}' || c == '"' || c == '\'';
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::optional<TomlNestingFault> run() {
        Slot slot = Slot::LineStart;
        std::size_t value_depth = 0;  // the level of the value about to come
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == '#') {
                pos_ = std::min(text_.find('\n', pos_), text_.size());
            } else if (c == '\n') {
                ++pos_;
                if (frames_.empty()) slot = Slot::LineStart;
            } else if (slot == Slot::LineStart && c == '[') {
                const std::size_t start = pos_;
                pos_ += text_.substr(pos_).starts_with("[[") ? 2 : 1;
                const std::size_t parts = key_parts();
                if (parts > TOML_KEY_PARTS_MAX) return too_many_parts(start);
                table_depth_ = 2 * parts;
                slot = Slot::Rest;
            } else if ((slot == Slot::LineStart || slot == Slot::Key) && starts_key()) {
                const std::size_t start = pos_;
                const std::size_t parts = key_parts();
                if (parts > TOML_KEY_PARTS_MAX) return too_many_parts(start);
                value_depth = (frames_.empty() ? table_depth_ : frames_.back().depth) + parts;
                if (value_depth > TOML_NESTING_MAX) return too_deep(start);
                slot = Slot::Value;
            } else if (c == '{' || c == '[') {
                frames_.push_back(Frame{c == '{', value_depth});
                if (c == '[' && ++value_depth > TOML_NESTING_MAX) return too_deep(pos_);
                slot = c == '{' ? Slot::Key : Slot::Value;
                ++pos_;
            } else if (c == '}' || c == ']') {
                if (!frames_.empty() && frames_.back().inline_table == (c == '}')) frames_.pop_back();
                slot = Slot::Rest;
                ++pos_;
            } else if (c == ',') {
                if (!frames_.empty()) {
                    slot = frames_.back().inline_table ? Slot::Key : Slot::Value;
                    value_depth = frames_.back().depth + (frames_.back().inline_table ? 0 : 1);
                }
                ++pos_;
            } else if (c == '=') {
                slot = Slot::Value;
                ++pos_;
            } else if (c == '"' || c == '\'') {
                skip_string();
                slot = Slot::Rest;
            } else {
                while (pos_ < text_.size() && !delimiter(text_[pos_])) ++pos_;
                slot = Slot::Rest;
            }
        }
        return std::nullopt;
    }

private:
    // What may come next: a key, a value, or only the end of what came before.
    enum class Slot { LineStart, Key, Value, Rest };
    // An open array or inline table, and the level it sits at.
    struct Frame {
        bool inline_table = false;
        std::size_t depth = 0;
    };

    bool at(std::string_view what) const { return text_.substr(pos_).starts_with(what); }

    void skip_blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    // A bare key or a quoted one; a multi-line string is never a key.
    bool starts_key() const {
        const char c = text_[pos_];
        if (c == '"') return !at("\"\"\"");
        if (c == '\'') return !at("'''");
        return bare_key_char(c);
    }

    // Steps over the dotted key at the current position; its number of parts.
    std::size_t key_parts() {
        std::size_t parts = 0;
        for (;;) {
            skip_blanks();
            if (pos_ >= text_.size() || !starts_key()) break;
            if (text_[pos_] == '"' || text_[pos_] == '\'') {
                skip_string();
            } else {
                while (pos_ < text_.size() && bare_key_char(text_[pos_])) ++pos_;
            }
            ++parts;
            skip_blanks();
            if (pos_ >= text_.size() || text_[pos_] != '.') break;
            ++pos_;
        }
        return parts;
    }

    // Steps over a basic or literal string, single- or multi-line, from its opening
    // quote. A single-line string stops at the end of its line even when unterminated.
    void skip_string() {
        const char quote = text_[pos_];
        const std::string triple(3, quote);
        const bool multi_line = at(triple);
        pos_ += multi_line ? 3 : 1;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n' && !multi_line) return;
            if (c == '\\' && quote == '"') {
                if (!multi_line && at("\\\n")) return;
                pos_ += 2;
                continue;
            }
            if (c == quote && (!multi_line || at(triple))) {
                // A multi-line string may end with up to two quotes of its own before
                // its closing three.
                std::size_t run = 0;
                while (pos_ + run < text_.size() && text_[pos_ + run] == quote) ++run;
                pos_ += multi_line ? std::min<std::size_t>(run, 5) : 1;
                return;
            }
            ++pos_;
        }
        pos_ = text_.size();
    }

    static std::optional<TomlNestingFault> too_many_parts(std::size_t offset) {
        return TomlNestingFault{offset, fmt::format("dotted key with more than {} parts", TOML_KEY_PARTS_MAX)};
    }
    static std::optional<TomlNestingFault> too_deep(std::size_t offset) {
        return TomlNestingFault{offset, fmt::format("nested more than {} levels deep", TOML_NESTING_MAX)};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t table_depth_ = 0;  // the level of the keys under the latest table header
    std::vector<Frame> frames_;
};

}  // namespace

std::optional<TomlNestingFault> toml_nesting_fault(std::string_view text) { return Scanner(text).run(); }

}  // namespace morvane::host_core::config
