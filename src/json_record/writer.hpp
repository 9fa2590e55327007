#pragma once
// JSON text output, compact or pretty (two spaces per level, one member per line,
// "key": value, empty containers as {} and []). Records, lists, maps and scalars are
// written by `write_value` from their declared shape.

#include "json_record/error.hpp"
#include "json_record/shape.hpp"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::json_record {

class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) { out_.reserve(128); }

    void null() { value_prefix(); out_ += "null"; }
    void boolean(bool v) { value_prefix(); out_ += v ? "true" : "false"; }
    void unsigned_integer(std::uint64_t v);
    void signed_integer(std::int64_t v);
    // Shortest text that reads back to the same value, with ".0" on whole numbers;
    // NaN and the infinities have no JSON form and are written as null.
    void number(double v);
    // Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
    void string(std::string_view v);
    void raw(std::string_view json);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    std::string take() { return std::move(out_); }

private:
    void value_prefix();
    void newline_indent();

    bool pretty_;
    std::string out_;
    struct Level {
        bool first = true;
    };
    std::vector<Level> levels_;
    bool after_key_ = false;
};

void write_value(Writer& w, const std::string& v);
void write_value(Writer& w, bool v);
void write_value(Writer& w, double v);
void write_value(Writer& w, float v);
void write_value(Writer& w, const RawJson& v);
Expected<void> write_value(Writer& w, const std::filesystem::path& v);

template <class T>
    requires std::integral<T> && (!std::same_as<T, bool>)
void write_value(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
        w.signed_integer(v);
    else
        w.unsigned_integer(v);
}

template <TextEnum E>
void write_value(Writer& w, E v) {
    const std::string_view* text = shape_of<E>.text_of(v);
    w.string(text ? *text : std::string_view{});
}

namespace detail {
// Runs one write and normalises its result to Expected<void>. The Writer argument
// makes every write_value overload of this namespace visible at instantiation.
template <class T>
Expected<void> write_one(Writer& w, const T& v) {
    if constexpr (std::is_void_v<decltype(write_value(w, v))>) {
        write_value(w, v);
        return {};
    } else {
        return write_value(w, v);
    }
}
}  // namespace detail

template <class T>
Expected<void> write_value(Writer& w, const std::optional<T>& v) {
    if (!v) {
        w.null();
        return {};
    }
    return detail::write_one(w, *v);
}

template <class T>
Expected<void> write_value(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v)
        if (auto r = detail::write_one(w, e); !r) return r;
    w.end_array();
    return {};
}

template <class V>
Expected<void> write_value(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
        w.key(k);
        if (auto r = detail::write_one(w, e); !r) return r;
    }
    w.end_object();
    return {};
}

template <Record R>
Expected<void> write_value(Writer& w, const R& r) {
    Expected<void> result;
    w.begin_object();
    for_each_field<R>([&](const auto& f) {
        if (!result) return;
        const auto& member = r.*(f.member);
        if constexpr (requires { member.has_value(); }) {
            if (f.skips_absent && !member.has_value()) return;
        }
        w.key(f.name);
        result = detail::write_one(w, member);
    });
    if (!result) return result;
    w.end_object();
    return {};
}

// The whole text of one value, compact (no white space at all) or pretty (no line break at the end).
template <class T>
Expected<std::string> to_json(const T& value, bool pretty = false) {
    Writer w(pretty);
    if (auto r = detail::write_one(w, value); !r) return std::unexpected(r.error());
    return w.take();
}

template <class T>
Expected<std::string> to_json_pretty(const T& value) {
    return to_json(value, true);
}

}  // namespace morvane::json_record
