#pragma once
// How a record declares its JSON shape: once, as a list of fields.
//
//   struct Token { std::string symbol; std::int32_t decimals = 0; };
//
//   constexpr auto json_shape(json_record::Of<Token>) {
//       using R = Token;
//       return json_record::record<R>("Token",
//           json_record::field("symbol", &R::symbol),
//           json_record::field("decimals", &R::decimals).required());
//   }
//
// `json_shape` sits beside the struct, in the struct's namespace, and is found by
// argument-dependent lookup. The writer emits the fields in this order; the reader
// matches keys against these names. Per-field options:
//   .required()        a missing key is an error ("missing field `x`"); otherwise the
//                      struct's own member initialiser is the default
//   .skip_if_absent()  an absent optional is left out instead of written as null
//   .alias("old")      a second wire name the reader also accepts
//   .at_most(n)        a list or map of more than n entries is refused ("invalid length
//                      {count}, expected at most n `x`"), counted before any entry is built
//   .cut_at(n)         a text (or optional text) of more than n characters is read as
//                      text::excerpt cuts it: its first n characters, "…" and its whole
//                      length in bytes ("abc… (8000000 bytes)"); the rest is checked but
//                      never built. For a text whose every use refuses it past a bound
//                      below n, and quotes it at most n characters long.
// Per-record options (chained on `record<R>(...)`):
//   .deny_unknown_fields()  a key that names no field is an error instead of being skipped
//
// Enumerations written as text declare their texts the same way:
//
//   constexpr auto json_shape(json_record::Of<Phase>) {
//       return json_record::enumeration<Phase>({{Phase::Idle, "idle"}, {Phase::Busy, "busy"}});
//   }

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace morvane::json_record {

// Tag naming a type, so that `json_shape` overloads live in the record's namespace.
template <class T>
struct Of {};

template <class R, class M>
struct Field {
    using record_type = R;
    using member_type = M;

    std::string_view name;
    M R::*member;
    bool is_required = false;
    bool skips_absent = false;
    std::string_view alias_name{};
    std::size_t most_elements = 0;  // 0: any number
    std::size_t cut_chars = 0;      // 0: a text is read whole

    constexpr Field required() const {
        Field f = *this;
        f.is_required = true;
        return f;
    }
    constexpr Field skip_if_absent() const {
        Field f = *this;
        f.skips_absent = true;
        return f;
    }
    constexpr Field alias(std::string_view other) const {
        Field f = *this;
        f.alias_name = other;
        return f;
    }
    constexpr Field at_most(std::size_t elements) const {
        Field f = *this;
        f.most_elements = elements;
        return f;
    }
    constexpr Field cut_at(std::size_t chars) const {
        Field f = *this;
        f.cut_chars = chars;
        return f;
    }
    constexpr bool named(std::string_view key) const {
        return key == name || (!alias_name.empty() && key == alias_name);
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
    return Field<R, M>{name, member};
}

template <class R, class... Fields>
struct RecordShape {
    using record_type = R;

    std::string_view name;
    std::tuple<Fields...> fields;
    bool denies_unknown = false;

    static constexpr std::size_t size = sizeof...(Fields);

    constexpr RecordShape deny_unknown_fields() const {
        RecordShape s = *this;
        s.denies_unknown = true;
        return s;
    }
};

template <class R, class... Fields>
constexpr RecordShape<R, Fields...> record(std::string_view name, Fields... fields) {
    static_assert((std::is_same_v<typename Fields::record_type, R> && ...),
                  "every field of a record must point into that record");
    return RecordShape<R, Fields...>{name, std::tuple<Fields...>{fields...}};
}

template <class E, std::size_t N>
struct EnumShape {
    std::array<std::pair<E, std::string_view>, N> texts;

    constexpr const std::string_view* text_of(E value) const {
        for (const auto& entry : texts)
            if (entry.first == value) return &entry.second;
        return nullptr;
    }
};

template <class E, std::size_t N>
constexpr EnumShape<E, N> enumeration(const std::pair<E, std::string_view> (&texts)[N]) {
    EnumShape<E, N> shape{};
    for (std::size_t i = 0; i < N; ++i) shape.texts[i] = texts[i];
    return shape;
}

// A JSON value kept as its exact text: written through unchanged, read as the
// well-formed text of whatever value stands there (null included).
struct RawJson {
    std::string text = "null";
    bool operator==(const RawJson&) const = default;
};

namespace detail {
template <class T>
struct IsRecordShape : std::false_type {};
template <class R, class... F>
struct IsRecordShape<RecordShape<R, F...>> : std::true_type {};
template <class T>
struct IsEnumShape : std::false_type {};
template <class E, std::size_t N>
struct IsEnumShape<EnumShape<E, N>> : std::true_type {};
}  // namespace detail

template <class T>
concept HasShape = requires { json_shape(Of<T>{}); };

template <class T>
concept Record = HasShape<T> && detail::IsRecordShape<decltype(json_shape(Of<T>{}))>::value;

template <class T>
concept TextEnum = std::is_enum_v<T> && HasShape<T> && detail::IsEnumShape<decltype(json_shape(Of<T>{}))>::value;

template <class T>
inline constexpr auto shape_of = json_shape(Of<T>{});

// Calls `fn(field)` for every field of record R, in declaration order.
template <Record R, class Fn>
constexpr void for_each_field(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, shape_of<R>.fields);
}

}  // namespace morvane::json_record
