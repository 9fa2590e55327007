#pragma once
// Strict JSON input for declared records.
//
// Reading follows the rules every host record shares:
//   - a record is read from an object, or from an array holding its field values in
//     declaration order (missing trailing values take their defaults);
//   - keys match field names exactly; a key that names no field is skipped (its value
//     must still be well-formed) unless the record denies unknown fields;
//   - a field given twice is refused ("duplicate field `x`"); a missing field keeps the
//     struct's own default unless it is required ("missing field `x`");
//   - null is accepted only where the field is optional;
//   - integers must be whole numbers within the range of the member's C++ type;
//   - a list or map field declared `at_most(n)` is counted before it is read, and
//     refused whole when it holds more than n entries;
//   - arrays and objects nest at most 127 levels (skipped values count);
//   - only white space may follow the top-level value.
// Failure texts carry the position where reading stopped: "{} at line {} column {}".

#include "json_record/error.hpp"
#include "json_record/shape.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace morvane::json_record {

// The tokenizer: one pass over the text with one byte of look-ahead.
class Parser {
public:
    explicit Parser(std::string_view text) : in_(text) {}

    // A number as the text spelled it: a non-negative integer, a negative integer, or
    // anything with a fraction, an exponent or too many digits.
    struct Number {
        enum Kind { Unsigned, Signed, Float } kind = Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    // Skips white space and returns the next byte without consuming it.
    std::optional<char> peek_after_whitespace();
    void eat() { ++pos_; }

    Error error(std::string message) const;       // positioned at the last byte read
    Error peek_error(std::string message) const;  // positioned at the next byte
    Error fix_position(Error e) const;            // gives a position to a failure that has none

    // A value of the wrong kind where `expected` was needed. Consumes a scalar (so its
    // text can be named) but not an array or object.
    Error invalid_type(std::string_view expected);
    static Error invalid_value(std::string_view unexpected, std::string_view expected);

    Expected<void> ident(std::string_view rest);
    Expected<Number> number(std::string_view expected);  // a number, or invalid_type
    // After the opening quote. A text of more than `keep_chars` characters is read as its
    // first `keep_chars` characters, "…" and its whole length in bytes, as text::excerpt
    // cuts it, and nothing more of it is kept; it is checked whole all the same.
    Expected<std::string> string_body(std::size_t keep_chars = std::string::npos);
    Expected<void> ignore_value();
    Expected<std::string_view> raw_value();

    // The number of elements of the array, or members of the object, at the next byte,
    // read ahead on a copy of the parser without building any of them. `error` holds what
    // ended the count early, the failure reading the value would meet there; a value that
    // is neither counts 0.
    struct Count {
        std::size_t entries = 0;
        std::optional<Error> error;
    };
    Count count_entries() const;

    // Nesting: `enter` fails with "recursion limit exceeded" at the 128th level.
    Expected<void> enter();
    void leave() { ++remaining_depth_; }

    Expected<bool> next_element(bool& first);
    Expected<std::optional<std::string>> next_key(bool& first);
    Expected<void> colon();
    Expected<void> end_array();
    Expected<void> end_object();
    Expected<void> end();  // only white space may remain

private:
    Expected<Number> integer(bool positive);
    Expected<void> skip_array(std::size_t& elements);  // at the `[`
    Expected<void> skip_object(std::size_t& members);  // at the `{`
    std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;

    std::string_view in_;
    std::size_t pos_ = 0;
    int remaining_depth_ = 128;
};

namespace detail {
std::string unknown_field_text(std::string_view key, const std::string_view* names, std::size_t count);
std::string unknown_variant_text(std::string_view text, const std::string_view* names, std::size_t count);
std::string integer_text(const Parser::Number& n);

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) return "u64";
    else if constexpr (std::is_signed_v<T> && sizeof(T) == 8) return "i64";
    else static_assert(sizeof(T) == 0, "unsupported integer type");
}

// Reads `value` and, on failure, positions the failure where reading stopped.
template <class F>
Expected<void> positioned(Parser& p, F&& read) {
    auto r = std::forward<F>(read)();
    if (!r) return std::unexpected(p.fix_position(std::move(r.error())));
    return {};
}

// Reads the body of an array or object between `enter` and the closing bracket; the
// closing bracket is checked even after a failure (the failure still wins), so that a
// failure found at the end of the body is reported at the bracket.
template <class F>
Expected<void> nested(Parser& p, bool object, F&& body) {
    if (auto r = p.enter(); !r) return r;
    p.eat();
    auto result = std::forward<F>(body)();
    p.leave();
    auto closed = object ? p.end_object() : p.end_array();
    if (!result) return std::unexpected(p.fix_position(std::move(result.error())));
    if (!closed) return std::unexpected(p.fix_position(std::move(closed.error())));
    return {};
}
}  // namespace detail

Expected<void> read_value(Parser& p, std::string& out);
Expected<void> read_value(Parser& p, bool& out);
Expected<void> read_value(Parser& p, double& out);
Expected<void> read_value(Parser& p, float& out);
Expected<void> read_value(Parser& p, std::filesystem::path& out);
Expected<void> read_value(Parser& p, RawJson& out);

template <class T>
    requires std::integral<T> && (!std::same_as<T, bool>)
Expected<void> read_value(Parser& p, T& out) {
    constexpr std::string_view name = detail::integer_name<T>();
    auto n = p.number(name);
    if (!n) return std::unexpected(n.error());
    using L = std::numeric_limits<T>;
    bool fits = false;
    switch (n->kind) {
        case Parser::Number::Unsigned:
            fits = n->u <= static_cast<std::uint64_t>(L::max());
            if (fits) out = static_cast<T>(n->u);
            break;
        case Parser::Number::Signed:
            if constexpr (std::is_signed_v<T>) {
                fits = n->i >= static_cast<std::int64_t>(L::min());
                if (fits) out = static_cast<T>(n->i);
            }
            break;
        case Parser::Number::Float:
            return std::unexpected(p.fix_position(Error{fmt::format(
                "invalid type: {}, expected {}", detail::integer_text(*n), name)}));
    }
    if (!fits) return std::unexpected(p.fix_position(Parser::invalid_value(detail::integer_text(*n), name)));
    return {};
}

template <TextEnum E>
Expected<void> read_value(Parser& p, E& out) {
    constexpr auto& shape = shape_of<E>;
    const auto peek = p.peek_after_whitespace();
    if (!peek) return std::unexpected(p.peek_error("EOF while parsing a value"));
    if (*peek != '"') return std::unexpected(p.invalid_type("a string"));
    p.eat();
    auto text = p.string_body();
    if (!text) return std::unexpected(text.error());
    for (const auto& [value, name] : shape.texts) {
        if (name == *text) {
            out = value;
            return {};
        }
    }
    std::array<std::string_view, shape.texts.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = shape.texts[i].second;
    return std::unexpected(
        p.fix_position(Error{detail::unknown_variant_text(*text, names.data(), names.size())}));
}

template <class T>
Expected<void> read_value(Parser& p, std::optional<T>& out) {
    const auto peek = p.peek_after_whitespace();
    if (peek == 'n') {
        p.eat();
        out.reset();
        return p.ident("ull");
    }
    T value{};
    if (auto r = read_value(p, value); !r) return r;
    out = std::move(value);
    return {};
}

template <class T>
Expected<void> read_value(Parser& p, std::vector<T>& out) {
    const auto peek = p.peek_after_whitespace();
    if (!peek) return std::unexpected(p.peek_error("EOF while parsing a value"));
    if (*peek != '[') return std::unexpected(p.invalid_type("a sequence"));
    out.clear();
    return detail::nested(p, false, [&]() -> Expected<void> {
        bool first = true;
        while (true) {
            auto more = p.next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            T element{};
            if (auto r = read_value(p, element); !r) return r;
            out.push_back(std::move(element));
        }
    });
}

// A string-keyed map; a key given twice keeps its later value.
template <class V>
Expected<void> read_value(Parser& p, std::map<std::string, V>& out) {
    const auto peek = p.peek_after_whitespace();
    if (!peek) return std::unexpected(p.peek_error("EOF while parsing a value"));
    if (*peek != '{') return std::unexpected(p.invalid_type("a map"));
    out.clear();
    return detail::nested(p, true, [&]() -> Expected<void> {
        bool first = true;
        while (true) {
            auto key = p.next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) return {};
            if (auto r = p.colon(); !r) return r;
            V value{};
            if (auto r = read_value(p, value); !r) return r;
            out.insert_or_assign(std::move(**key), std::move(value));
        }
    });
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// A text field read as its excerpt past `keep_chars` characters (Field::cut_at).
inline Expected<void> read_cut_text(Parser& p, std::size_t keep_chars, std::string& out) {
    const auto peek = p.peek_after_whitespace();
    if (!peek) return std::unexpected(p.peek_error("EOF while parsing a value"));
    if (*peek != '"') return std::unexpected(p.invalid_type("a string"));
    p.eat();
    auto text = p.string_body(keep_chars);
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
}

// Reads one field's value. A list or map field with a bound is counted first, so one
// longer than the bound is refused before any of its entries is built; a text field with
// a cut is kept no longer than it.
template <class F, class M>
Expected<void> read_field(Parser& p, const F& f, M& member) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (f.cut_chars != 0) return read_cut_text(p, f.cut_chars, member);
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
        if (f.cut_chars != 0) {
            if (p.peek_after_whitespace() == 'n') {
                p.eat();
                member.reset();
                return p.ident("ull");
            }
            std::string text;
            if (auto r = read_cut_text(p, f.cut_chars, text); !r) return r;
            member = std::move(text);
            return {};
        }
    }
    if constexpr (IsVector<M>::value || IsMap<M>::value) {
        if (f.most_elements != 0) {
            p.peek_after_whitespace();
            auto count = p.count_entries();
            if (count.entries > f.most_elements) {
                if (count.error) return std::unexpected(std::move(*count.error));
                return std::unexpected(p.peek_error(fmt::format("invalid length {}, expected at most {} `{}`",
                                                                count.entries, f.most_elements, f.name)));
            }
            if constexpr (IsVector<M>::value) {
                if (!count.error) member.reserve(count.entries);
            }
        }
    }
    return read_value(p, member);
}

// Calls `fn(field)` for the field at `index` of record R.
template <Record R, class Fn>
void with_field(std::size_t index, Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (fn(std::get<I>(shape_of<R>.fields)), true) : false) || ...);
    }(std::make_index_sequence<shape_of<R>.size>{});
}

template <Record R>
constexpr std::array<std::string_view, shape_of<R>.size> field_names() {
    std::array<std::string_view, shape_of<R>.size> names{};
    std::size_t i = 0;
    for_each_field<R>([&](const auto& f) { names[i++] = f.name; });
    return names;
}

template <Record R>
Expected<void> read_record_object(Parser& p, R& out) {
    constexpr auto& shape = shape_of<R>;
    constexpr std::size_t N = shape.size;
    std::array<bool, N> seen{};
    bool first = true;
    while (true) {
        auto key = p.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const std::string& name = **key;
        std::size_t index = N;
        std::size_t i = 0;
        for_each_field<R>([&](const auto& f) {
            if (index == N && f.named(name)) index = i;
            ++i;
        });
        if (index == N) {
            if (shape.denies_unknown) {
                constexpr auto names = field_names<R>();
                return std::unexpected(Error{unknown_field_text(name, names.data(), names.size())});
            }
            if (auto r = p.colon(); !r) return r;
            if (auto r = p.ignore_value(); !r) return r;
            continue;
        }
        Expected<void> result;
        with_field<R>(index, [&](const auto& f) {
            if (seen[index]) {
                result = std::unexpected(Error{fmt::format("duplicate field `{}`", f.name)});
                return;
            }
            seen[index] = true;
            result = p.colon();
            if (result) result = read_field(p, f, out.*(f.member));
        });
        if (!result) return result;
    }
    Expected<void> missing;
    std::size_t i = 0;
    for_each_field<R>([&](const auto& f) {
        if (missing && f.is_required && !seen[i])
            missing = std::unexpected(Error{fmt::format("missing field `{}`", f.name)});
        ++i;
    });
    return missing;
}

template <Record R>
Expected<void> read_record_array(Parser& p, R& out) {
    constexpr auto& shape = shape_of<R>;
    Expected<void> result;
    bool first = true;
    bool ended = false;
    std::size_t i = 0;
    for_each_field<R>([&](const auto& f) {
        if (!result) return;
        if (!ended) {
            auto more = p.next_element(first);
            if (!more) {
                result = std::unexpected(more.error());
                return;
            }
            ended = !*more;
        }
        if (ended) {
            if (f.is_required)
                result = std::unexpected(Error{fmt::format("invalid length {}, expected struct {} with {} elements",
                                                           i, shape.name, shape.size)});
        } else {
            result = read_field(p, f, out.*(f.member));
        }
        ++i;
    });
    return result;
}

}  // namespace detail

template <Record R>
Expected<void> read_value(Parser& p, R& out) {
    const auto peek = p.peek_after_whitespace();
    if (!peek) return std::unexpected(p.peek_error("EOF while parsing a value"));
    if (*peek == '{') return detail::nested(p, true, [&] { return detail::read_record_object(p, out); });
    if (*peek == '[') return detail::nested(p, false, [&] { return detail::read_record_array(p, out); });
    return std::unexpected(p.invalid_type(fmt::format("struct {}", shape_of<R>.name)));
}

// Reads one complete JSON text as a T. Nothing of a failed read is returned.
template <class T>
Expected<T> from_json(std::string_view text) {
    Parser p(text);
    T value{};
    if (auto r = read_value(p, value); !r) return std::unexpected(std::move(r.error()));
    if (auto r = p.end(); !r) return std::unexpected(std::move(r.error()));
    return value;
}

}  // namespace morvane::json_record
