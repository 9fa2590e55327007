/*
 * Reads JSON text by moving the cursor `pos_` forward over `in_`, and gives C++ values or an error
 * with line and column. The `read_value` overloads look at the next byte, then call `number`,
 * `string_body` or `ident`, or `invalid_type` when the value is of another kind. Containers are
 * walked with `next_element`, or `next_key` and `colon`, which leave the closing bracket unread
 * for `end_array` and `end_object`. `ignore_value` checks and skips a value with the same helpers,
 * and `raw_value` and `count_entries` build on it.
 */
#include "json_record/reader.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace morvane::json_record {

namespace {

// The message for an early end depends on the place: `[1` stops where a comma or bracket could
// stand and gives `EOF_LIST`, `[1,` stops where a value must follow and gives `EOF_VALUE`.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";

// Written out for ASCII, since `std::isdigit` is undefined for a negative `char`, which a byte of
// non-ASCII text can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes a code point up to 0x10FFFF that is no surrogate; `string_body` sees to both. Each byte
// after the first carries six bits: U+20AC becomes E2 82 AC, from the parts 0x2, 0x02 and 0x2C.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" — how a list of allowed names is given.
std::string expected_names(const std::string_view* names, std::size_t count) {
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string unexpected_float(double f) { return fmt::format("floating point `{}`", text::float_text(f)); }

}  // namespace

namespace detail {

std::string unknown_field_text(std::string_view key, const std::string_view* names, std::size_t count) {
    const std::string shown = text::quoted_excerpt(key);
    if (count == 0) return fmt::format("unknown field `{}`, there are no fields", shown);
    return fmt::format("unknown field `{}`, expected {}", shown, expected_names(names, count));
}

std::string unknown_variant_text(std::string_view variant, const std::string_view* names, std::size_t count) {
    const std::string shown = text::quoted_excerpt(variant);
    if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", shown);
    return fmt::format("unknown variant `{}`, expected {}", shown, expected_names(names, count));
}

// Handles floats too, so `invalid_type` can pass on whatever `integer` returned: an integer too
// large for 64 bits arrives here as a float.
std::string integer_text(const Parser::Number& n) {
    switch (n.kind) {
        case Parser::Number::Unsigned: return fmt::format("integer `{}`", n.u);
        case Parser::Number::Signed: return fmt::format("integer `{}`", n.i);
        case Parser::Number::Float: return unexpected_float(n.f);
    }
    return {};
}

}  // namespace detail

std::pair<std::size_t, std::size_t> Parser::position_of(std::size_t index) const {
    index = std::min(index, in_.size());
    std::size_t line = 1;
    std::size_t start_of_line = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (in_[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    return {line, index - start_of_line};
}

// For a fault in a byte already read: `pos_` stands just past it, so the column is that of the
// byte itself.
Error Parser::error(std::string message) const {
    const auto [line, column] = position_of(pos_);
    return Error{std::move(message), line, column};
}

// For a fault in a byte only looked at: `pos_` is still on it, so one is added. At the end of the
// text `position_of` clamps this to the last byte.
Error Parser::peek_error(std::string message) const {
    const auto [line, column] = position_of(pos_ + 1);
    return Error{std::move(message), line, column};
}

// Fills in a position only where there is none, so an error that already points to an inner place
// keeps it.
Error Parser::fix_position(Error e) const {
    if (e.line == 0) {
        const auto [line, column] = position_of(pos_);
        e.line = line;
        e.column = column;
    }
    return e;
}

// Moves past the whitespace but not past the byte it returns, so a second call gives the same
// answer.
std::optional<char> Parser::peek_after_whitespace() {
    while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
    if (pos_ == in_.size()) return std::nullopt;
    return in_[pos_];
}

Error Parser::invalid_value(std::string_view unexpected, std::string_view expected) {
    return Error{fmt::format("invalid value: {}, expected {}", text::quoted_excerpt(unexpected), expected)};
}

// Expects whitespace to be skipped already. A scalar is read to its end before it is named, so a
// broken one such as `nul` gives its own syntax error. Arrays and objects are named by their
// bracket and left unread.
Error Parser::invalid_type(std::string_view expected) {
    const char c = pos_ < in_.size() ? in_[pos_] : '\0';
    std::string found;
    switch (c) {
        case 'n':
            eat();
            if (auto r = ident("ull"); !r) return r.error();
            found = "null";
            break;
        case 't':
            eat();
            if (auto r = ident("rue"); !r) return r.error();
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (auto r = ident("alse"); !r) return r.error();
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            // Only quoted: read no longer than the quote (an excerpt cut again stays one).
            auto s = string_body(text::EXCERPT_CHARS);
            if (!s) return s.error();
            found = "string " + text::escape_quoted(text::excerpt(*s));
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                std::optional<Number> n;
                if (c == '-') {
                    eat();
                    auto r = integer(false);
                    if (!r) return r.error();
                    n = *r;
                } else {
                    auto r = integer(true);
                    if (!r) return r.error();
                    n = *r;
                }
                found = detail::integer_text(*n);
                break;
            }
            return peek_error("expected value");
    }
    return fix_position(Error{fmt::format("invalid type: {}, expected {}", found, expected)});
}

// The caller has eaten the first letter. Each byte is taken before it is compared, so the error
// points to the wrong byte. What follows the word is not looked at: `nullx` leaves the `x` unread.
Expected<void> Parser::ident(std::string_view rest) {
    for (const char expected : rest) {
        if (pos_ == in_.size()) return std::unexpected(error(std::string(EOF_VALUE)));
        const char c = in_[pos_++];
        if (c != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

Expected<Parser::Number> Parser::number(std::string_view expected) {
    const auto peek = peek_after_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    if (*peek == '-') {
        eat();
        return integer(false);
    }
    if (is_digit(*peek)) return integer(true);
    return std::unexpected(invalid_type(expected));
}

// Digits, then an optional fraction and exponent, with the rules of JSON: one leading
// zero at most, at least one digit after the point and in the exponent. Integers too
// large for 64 bits become floats; a float beyond the double range is refused.
Expected<Parser::Number> Parser::integer(bool positive) {
    const std::size_t start = pos_;
    if (pos_ == in_.size()) return std::unexpected(error(std::string(EOF_VALUE)));
    const char first = in_[pos_++];
    if (first == '0') {
        // `01` is refused at its second digit, while `0`, `0.5` and `0e1` go on.
        if (pos_ < in_.size() && is_digit(in_[pos_])) return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
    } else if (is_digit(first)) {
        while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    } else {
        return std::unexpected(error(std::string(INVALID_NUMBER)));
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < in_.size() && in_[pos_] == '.') {
        is_float = true;
        ++pos_;
        const std::size_t digits = pos_;
        while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
        if (pos_ == digits) {
            if (pos_ == in_.size()) return std::unexpected(peek_error(std::string(EOF_VALUE)));
            return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
        }
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
        if (pos_ == in_.size()) return std::unexpected(error(std::string(EOF_VALUE)));
        if (!is_digit(in_[pos_++])) return std::unexpected(error(std::string(INVALID_NUMBER)));
        while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    }
    Number n;
    if (!is_float) {
        std::uint64_t u = 0;
        // Fails for a value above 2^64 - 1, which then falls through to the float reading below.
        const auto [ptr, ec] = std::from_chars(in_.data() + start, in_.data() + int_end, u);
        (void)ptr;
        if (ec == std::errc{}) {
            if (positive) {
                n.kind = Number::Unsigned;
                n.u = u;
                return n;
            }
            // The signed range goes down to -2^63, so one more than the largest signed value is
            // allowed. Subtracting from zero wraps in unsigned arithmetic: for `-5`, `u` is 5, `0
            // - u` is 2^64 - 5, and the cast gives -5.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1 && u != 0) {
                n.kind = Number::Signed;
                n.i = static_cast<std::int64_t>(0 - u);
                return n;
            }
            // "-0" and integers below the signed range are floats, as in the usual readers.
        }
    }
    // `start` lies after the sign, so the sign is put back; `strtod` also needs a terminated
    // string, hence the copy.
    std::string spelled = positive ? "" : "-";
    spelled.append(in_.substr(start, pos_ - start));
    errno = 0;
    char* end = nullptr;
    const double f = std::strtod(spelled.c_str(), &end);
    // `1e400` reads as infinity and is refused; a number too small for a double is not.
    if (std::isinf(f)) return std::unexpected(error("number out of range"));
    n.kind = Number::Float;
    n.f = f;
    return n;
}

// Reads from just after the opening quote to past the closing one. With a limit the whole string
// is still checked, and a cut result ends with the full size: keeping 2 characters of `héllo`
// gives `hé… (6 bytes)`.
Expected<std::string> Parser::string_body(std::size_t keep_chars) {
    // The string's extent is found first: its text is then built in one allocation no
    // larger than the extent (escapes only shorten it), where growing it as it is read
    // would allocate up to twice as much again, a long text's worth at a time.
    const std::size_t start = pos_;
    std::size_t end = pos_;
    bool escapes = false;
    // The byte after a backslash is stepped over, so an escaped quote does not end the scan. A
    // backslash as the last byte pushes `end` past the text, hence the clamp below.
    while (end < in_.size() && in_[end] != '"' && static_cast<unsigned char>(in_[end]) >= 0x20) {
        if (in_[end] == '\\') {
            escapes = true;
            ++end;
        }
        ++end;
    }
    end = std::min(end, in_.size());
    // Escapes are ASCII and decode to whole characters: the text is UTF-8 exactly when
    // what stands between them is.
    const auto closed = [&]() -> Expected<void> {
        // Must run after the closing quote is taken: `pos_ - 1` is that quote, so the range is
        // exactly the raw text between the quotes.
        if (!text::is_valid_utf8(in_.substr(start, pos_ - 1 - start))) return std::unexpected(error("invalid unicode code point"));
        return {};
    };
    // Without escapes the raw text is the result and is taken in one piece. A string with a
    // control character or no closing quote goes to the loop below, which finds the place of the
    // fault.
    if (!escapes && end < in_.size() && in_[end] == '"') {
        const std::string_view whole = in_.substr(start, end - start);
        pos_ = end + 1;
        if (auto valid = closed(); !valid) return std::unexpected(valid.error());
        if (keep_chars == std::string::npos) return std::string(whole);
        std::string kept = text::truncate_chars(whole, keep_chars);
        if (kept.size() < whole.size()) kept += fmt::format("… ({} bytes)", whole.size());
        return kept;
    }
    std::string out;
    // A UTF-8 character takes at most four bytes. `npos` is kept out of the multiplication, where
    // it would wrap around.
    out.reserve(keep_chars == std::string::npos ? end - start : std::min(end - start, 4 * keep_chars));
    // Past `keep_chars` characters the text is counted, not kept.
    std::size_t chars = 0, bytes = 0;
    const auto put = [&](char c) {
        ++bytes;
        // Continuation bytes start with the bits 10 and do not count, so a character is kept or
        // dropped whole.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
        if (chars <= keep_chars) out += c;
    };
    while (true) {
        if (pos_ == in_.size()) return std::unexpected(error(std::string(EOF_STRING)));
        const char c = in_[pos_];
        if (c == '"') {
            ++pos_;
            if (auto valid = closed(); !valid) return std::unexpected(valid.error());
            if (chars > keep_chars) out += fmt::format("… ({} bytes)", bytes);
            return out;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            ++pos_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            put(c);
            ++pos_;
            continue;
        }
        ++pos_;
        if (pos_ == in_.size()) return std::unexpected(error(std::string(EOF_STRING)));
        const char e = in_[pos_++];
        switch (e) {
            case '"': put('"'); break;
            case '\\': put('\\'); break;
            case '/': put('/'); break;
            case 'b': put('\b'); break;
            case 'f': put('\f'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'u': {
                auto hex4 = [&]() -> Expected<std::uint32_t> {
                    std::uint32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (pos_ == in_.size()) return std::unexpected(error(std::string(EOF_STRING)));
                        const int h = hex_value(in_[pos_++]);
                        if (h < 0) return std::unexpected(error("invalid escape"));
                        v = v * 16 + static_cast<std::uint32_t>(h);
                    }
                    return v;
                };
                auto first = hex4();
                if (!first) return std::unexpected(first.error());
                std::uint32_t cp = *first;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
                        return std::unexpected(error("unexpected end of hex escape"));
                    pos_ += 2;
                    auto second = hex4();
                    if (!second) return std::unexpected(second.error());
                    if (*second < 0xDC00 || *second > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                std::string encoded;
                append_utf8(encoded, cp);
                // Goes through `put` byte by byte, so that decoded characters count towards
                // `keep_chars` and the size like any others.
                for (const char b : encoded) put(b);
                break;
            }
            default: return std::unexpected(error("invalid escape"));
        }
    }
}

// Limits how deep values may nest. The count may not reach zero: from 3, two levels open and the
// third is refused. A refused level is given back, so the count stays as it was.
Expected<void> Parser::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(peek_error("recursion limit exceeded"));
    }
    return {};
}

// Checks the value's syntax without building it. Containers come back here for each element
// through `skip_array` and `skip_object`.
Expected<void> Parser::ignore_value() {
    const auto peek = peek_after_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    switch (*peek) {
        case 'n': eat(); return ident("ull");
        case 't': eat(); return ident("rue");
        case 'f': eat(); return ident("alse");
        case '"': {
            eat();
            // Checked to its end, kept not at all.
            auto s = string_body(0);
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case '[': {
            std::size_t elements = 0;
            return skip_array(elements);
        }
        case '{': {
            std::size_t members = 0;
            return skip_object(members);
        }
        default:
            if (*peek == '-' || is_digit(*peek)) {
                auto n = number("a number");
                if (!n) return std::unexpected(n.error());
                return {};
            }
            return std::unexpected(peek_error("expected value"));
    }
}

// `elements` is a reference so that the count survives an error. An element is counted before it
// is read, so `[1, x]` fails with a count of 2.
Expected<void> Parser::skip_array(std::size_t& elements) {
    return detail::nested(*this, false, [&]() -> Expected<void> {
        bool first = true;
        while (true) {
            auto more = next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            ++elements;
            if (auto r = ignore_value(); !r) return r;
        }
    });
}

// Members are counted as they are written, a repeated key each time, because no key is remembered.
Expected<void> Parser::skip_object(std::size_t& members) {
    return detail::nested(*this, true, [&]() -> Expected<void> {
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) return {};
            ++members;
            if (auto r = colon(); !r) return r;
            if (auto r = ignore_value(); !r) return r;
        }
    });
}

// Works on a copy, so this parser stays where it is and can still read the value. A broken
// container gives the count so far with the error; a value that is no container gives zero and no
// error.
Parser::Count Parser::count_entries() const {
    Parser ahead = *this;
    Count count;
    const auto peek = ahead.peek_after_whitespace();
    Expected<void> skipped;
    if (peek == '[') skipped = ahead.skip_array(count.entries);
    if (peek == '{') skipped = ahead.skip_object(count.entries);
    if (!skipped) count.error = std::move(skipped.error());
    return count;
}

// Whitespace is skipped before `start` is taken, so the result covers the value alone: ` [1, 2] ,`
// gives `[1, 2]`. It is a view into the input, not a copy.
Expected<std::string_view> Parser::raw_value() {
    if (!peek_after_whitespace()) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    const std::size_t start = pos_;
    if (auto r = ignore_value(); !r) return std::unexpected(r.error());
    return in_.substr(start, pos_ - start);
}

// False means that `]` comes next, still unread; true leaves the element for the caller to read.
// `first` must start as true and is cleared here. `[1,]` is refused as a trailing comma; in `[,1]`
// the comma is left to fail as an element.
Expected<bool> Parser::next_element(bool& first) {
    const auto peek = peek_after_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(EOF_LIST)));
    if (*peek == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*peek != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    eat();
    const auto after = peek_after_whitespace();
    if (!after) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    if (*after == ']') return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
    return true;
}

// An empty optional means that `}` comes next, still unread; otherwise the key has been read and
// `colon` must follow. Repeated keys are returned as they come.
Expected<std::optional<std::string>> Parser::next_key(bool& first) {
    auto peek = peek_after_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(EOF_OBJECT)));
    if (*peek == '}') return std::optional<std::string>{};
    if (!first) {
        if (*peek != ',') return std::unexpected(peek_error("expected `,` or `}`"));
        eat();
        peek = peek_after_whitespace();
    }
    first = false;
    if (!peek) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    if (*peek == '}') return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
    if (*peek != '"') return std::unexpected(peek_error("key must be a string"));
    eat();
    auto key = string_body();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>{std::move(*key)};
}

Expected<void> Parser::colon() {
    const auto peek = peek_after_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(EOF_OBJECT)));
    if (*peek != ':') return std::unexpected(peek_error("expected `:`"));
    eat();
    return {};
}

// To be called when no more elements are wanted. A comma directly before the bracket is a trailing
// comma; a comma with anything else behind it gives the general message.
Expected<void> Parser::end_array() {
    const auto peek = peek_after_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(EOF_LIST)));
    if (*peek == ']') {
        eat();
        return {};
    }
    if (*peek == ',') {
        eat();
        const auto after = peek_after_whitespace();
        if (after == ']') return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
    }
    return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
}

// Unlike `end_array`, this does not look past a comma, which is reported as trailing whatever
// follows.
Expected<void> Parser::end_object() {
    const auto peek = peek_after_whitespace();
    if (!peek) return std::unexpected(peek_error(std::string(EOF_OBJECT)));
    if (*peek == '}') {
        eat();
        return {};
    }
    if (*peek == ',') return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
    return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
}

// To be called after the outermost value, when only whitespace may remain.
Expected<void> Parser::end() {
    if (peek_after_whitespace()) return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
    return {};
}

// `out` is assigned only once the whole string has been read and checked, so a failure leaves it
// as it was.
Expected<void> read_value(Parser& p, std::string& out) {
    const auto peek = p.peek_after_whitespace();
    if (!peek) return std::unexpected(p.peek_error(std::string(EOF_VALUE)));
    if (*peek != '"') return std::unexpected(p.invalid_type("a string"));
    p.eat();
    auto s = p.string_body();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

Expected<void> read_value(Parser& p, std::filesystem::path& out) {
    const auto peek = p.peek_after_whitespace();
    if (!peek) return std::unexpected(p.peek_error(std::string(EOF_VALUE)));
    if (*peek != '"') return std::unexpected(p.invalid_type("path string"));
    p.eat();
    auto s = p.string_body();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

Expected<void> read_value(Parser& p, bool& out) {
    const auto peek = p.peek_after_whitespace();
    if (!peek) return std::unexpected(p.peek_error(std::string(EOF_VALUE)));
    if (*peek == 't' || *peek == 'f') {
        p.eat();
        // Set before the rest of the word is checked: `trx` fails but leaves `out` true.
        out = *peek == 't';
        return p.ident(out ? "rue" : "alse");
    }
    return std::unexpected(p.invalid_type("a boolean"));
}

// Integers are accepted too, and those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
Expected<void> read_value(Parser& p, double& out) {
    auto n = p.number("f64");
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Parser::Number::Unsigned: out = static_cast<double>(n->u); break;
        case Parser::Number::Signed: out = static_cast<double>(n->i); break;
        case Parser::Number::Float: out = n->f; break;
    }
    return {};
}

Expected<void> read_value(Parser& p, float& out) {
    double d = 0;
    if (auto r = read_value(p, d); !r) return r;
    out = static_cast<float>(d);
    return {};
}

// Keeps the value as it was spelled, inner spaces and number format included, in a copy that does
// not depend on the input text.
Expected<void> read_value(Parser& p, RawJson& out) {
    auto raw = p.raw_value();
    if (!raw) return std::unexpected(raw.error());
    out.text = std::string(*raw);
    return {};
}

}  // namespace morvane::json_record
