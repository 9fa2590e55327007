#pragma once
// The record engine: from one declaration of a record, union or text-coded enum it
// derives the CBOR writer and the reader in every accepted form. Include it only in the
// .cpp that describes a type; headers use MORVANE_CBOR_DECLARE from record.hpp.
//
// Records (a map keyed by field name, in declaration order):
//
//   MORVANE_CBOR_DEFINE(Order, record<Order>("Order",
//       field("id", &Order::id),                              // always written
//       field("limit", &Order::limit).skip_if_none(),         // absent optional left out
//       field("tags", &Order::tags).skip_if_empty(),          // empty list left out
//       field("fee", &Order::fee).null_as_default(),          // null reads as the default
//       field("stage", &Order::stage).alias("kind"),          // second name, read only
//       field("blob", &Order::blob).byte_string(),            // bytes as a CBOR byte string
//       field("count", &Order::count).with_default())         // default even when required()
//       .strict_keys()      // reject keys that name no field (default: skip them)
//       .required());       // no record-level default: missing non-optional fields fail
//
// Field types: bool, integers (u8..u64, i8..i64), double, std::string, char32_t (one
// character), std::vector<std::uint8_t> (array of small integers; .byte_string() for a
// CBOR byte string), std::vector<T>, std::optional<T> (null when absent),
// std::map<std::string, V> (written in key order), Box<T> (recursive fields), and any
// declared record, union or text-coded enum.
//
// Unions (a struct deriving from std::variant; the number is the alternative index):
//
//   struct Shape : std::variant<std::monostate, double, Rect> { using variant::variant; };
//   MORVANE_CBOR_DEFINE(Shape, variants<Shape>("Shape",
//       unit<0>("Empty"),                                        // written "Empty"
//       newtype<1>("Circle").alias("Round"),                     // {"Circle": 1.5}
//       struct_variant<2>(record<Rect>("Rect", field("w", &Rect::w)).required())));
//
// The listed order is the read table: names, second names and indexes are read against
// it. A variant that only exists for reading converts its payload into a written one:
//       read_only<OldRect, Shape>("Square", [](OldRect&& s) { return Shape{...}; })
// An enum class whose values are 0..n-1 may be a union of unit variants:
//   MORVANE_CBOR_DEFINE(Fn, variants<Fn>("Fn", unit<0>("Abs"), unit<1>("Lower")));
//
// Text-coded enums (written as their name; read from the name, "" for code 0, or the
// decimal code):
//
//   enum class SortDirection : std::int32_t { Ascending = 0, Descending = 1 };
//   MORVANE_CBOR_DEFINE(SortDirection, text_enum<SortDirection>({
//       {"Ascending", SortDirection::Ascending}, {"Descending", SortDirection::Descending}}));
//
// Named first, the same table also gives the type's name and code lookups:
//   constexpr auto SORT_DIRECTIONS = schema_base::text_enum<SortDirection>({...});
//   MORVANE_CBOR_DEFINE(SortDirection, SORT_DIRECTIONS);
//   std::string_view as_str(SortDirection d) { return SORT_DIRECTIONS.name_of(d); }
//   std::expected<SortDirection, std::int32_t> try_sort_direction(std::int32_t code) {
//       return SORT_DIRECTIONS.from_code(code);
//   }

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "schema_base/canonical_writer.hpp"
#include "schema_base/record.hpp"
#include "text/text.hpp"

namespace morvane::schema_base {

// ---------------------------------------------------------------- type traits

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T> struct is_text_map : std::false_type {};
template <class V, class C, class A> struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T> struct is_box : std::false_type {};
template <class T> struct is_box<Box<T>> : std::true_type {};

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
    else static_assert(sizeof(T) == 0, "unsupported integer field type");
}

// ---------------------------------------------------------------- fields

namespace field_flags {
inline constexpr std::uint32_t SKIP_NONE = 1;     // absent optional: key and value left out
inline constexpr std::uint32_t SKIP_EMPTY = 2;    // empty container: key and value left out
inline constexpr std::uint32_t NULL_DEFAULT = 4;  // null reads as the type's default
inline constexpr std::uint32_t BYTE_STRING = 8;   // byte vector travels as a CBOR byte string
inline constexpr std::uint32_t HAS_DEFAULT = 16;  // takes its default when missing, even in required()
}  // namespace field_flags

template <class Owner, class M, std::uint32_t Flags = 0, std::size_t NA = 0>
struct Field {
    using owner_type = Owner;
    using value_type = M;
    static constexpr std::uint32_t flags = Flags;
    static constexpr std::size_t alias_count = NA;

    std::string_view name;
    M Owner::*member;
    std::array<std::string_view, NA> aliases{};

    template <std::uint32_t Add>
    constexpr Field<Owner, M, Flags | Add, NA> with() const {
        return {name, member, aliases};
    }
    constexpr auto skip_if_none() const {
        static_assert(is_optional_v<M>, "skip_if_none needs an optional field");
        return with<field_flags::SKIP_NONE>();
    }
    constexpr auto skip_if_empty() const { return with<field_flags::SKIP_EMPTY>(); }
    constexpr auto null_as_default() const { return with<field_flags::NULL_DEFAULT>(); }
    constexpr auto byte_string() const { return with<field_flags::BYTE_STRING>(); }
    constexpr auto with_default() const { return with<field_flags::HAS_DEFAULT>(); }
    constexpr auto alias(std::string_view second) const {
        Field<Owner, M, Flags, NA + 1> f{name, member, {}};
        for (std::size_t i = 0; i < NA; ++i) f.aliases[i] = aliases[i];
        f.aliases[NA] = second;
        return f;
    }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
    return {name, member, {}};
}

// ---------------------------------------------------------------- records

template <class T, class... F>
struct RecordShape {
    using type = T;
    std::string_view name;
    std::tuple<F...> fields;
    bool strict = false;
    bool defaulted = true;
    std::string_view owner{};  // the union of a struct variant

    constexpr RecordShape strict_keys() const {
        RecordShape c = *this;
        c.strict = true;
        return c;
    }
    constexpr RecordShape required() const {
        RecordShape c = *this;
        c.defaulted = false;
        return c;
    }
};

template <class T, class... F>
constexpr RecordShape<T, F...> record(std::string_view name, F... fields) {
    static_assert((std::is_base_of_v<typename F::owner_type, T> && ...), "field of another type");
    return {name, std::tuple<F...>{fields...}};
}

// ---------------------------------------------------------------- unions

enum class VariantKind : std::uint8_t { Unit, Newtype, Struct, ReadOnly };

namespace detail {
template <std::size_t NA>
constexpr std::array<std::string_view, NA + 1> add_alias(const std::array<std::string_view, NA>& a,
                                                          std::string_view second) {
    std::array<std::string_view, NA + 1> out{};
    for (std::size_t i = 0; i < NA; ++i) out[i] = a[i];
    out[NA] = second;
    return out;
}
}  // namespace detail

template <std::size_t I, std::size_t NA = 0>
struct UnitVariant {
    static constexpr VariantKind kind = VariantKind::Unit;
    static constexpr std::size_t index = I;
    static constexpr std::size_t alias_count = NA;
    std::string_view name;
    std::array<std::string_view, NA> aliases{};
    constexpr UnitVariant<I, NA + 1> alias(std::string_view s) const { return {name, detail::add_alias(aliases, s)}; }
};

template <std::size_t I, std::size_t NA = 0>
struct NewtypeVariant {
    static constexpr VariantKind kind = VariantKind::Newtype;
    static constexpr std::size_t index = I;
    static constexpr std::size_t alias_count = NA;
    std::string_view name;
    std::array<std::string_view, NA> aliases{};
    constexpr NewtypeVariant<I, NA + 1> alias(std::string_view s) const {
        return {name, detail::add_alias(aliases, s)};
    }
};

template <std::size_t I, class Rec, std::size_t NA = 0>
struct StructVariant {
    static constexpr VariantKind kind = VariantKind::Struct;
    static constexpr std::size_t index = I;
    static constexpr std::size_t alias_count = NA;
    std::string_view name;
    std::array<std::string_view, NA> aliases{};
    Rec shape;
    constexpr StructVariant<I, Rec, NA + 1> alias(std::string_view s) const {
        return {name, detail::add_alias(aliases, s), shape};
    }
};

template <class P, class U, std::size_t NA = 0>
struct ReadOnlyVariant {
    static constexpr VariantKind kind = VariantKind::ReadOnly;
    static constexpr std::size_t index = static_cast<std::size_t>(-1);
    static constexpr std::size_t alias_count = NA;
    using payload_type = P;
    std::string_view name;
    std::array<std::string_view, NA> aliases{};
    U (*convert)(P&&);
    constexpr ReadOnlyVariant<P, U, NA + 1> alias(std::string_view s) const {
        return {name, detail::add_alias(aliases, s), convert};
    }
};

template <std::size_t I>
constexpr UnitVariant<I> unit(std::string_view name) {
    return {name};
}
template <std::size_t I>
constexpr NewtypeVariant<I> newtype(std::string_view name) {
    return {name};
}
// A variant with named fields; the record's name is the variant's name.
template <std::size_t I, class Rec>
constexpr StructVariant<I, Rec> struct_variant(Rec shape) {
    return {shape.name, {}, shape};
}
template <class P, class U>
constexpr ReadOnlyVariant<P, U> read_only(std::string_view name, U (*convert)(P&&)) {
    return {name, {}, convert};
}

template <class U, class... V>
struct UnionShape {
    using type = U;
    std::string_view name;
    std::tuple<V...> variants;
};

template <class U, class... V>
constexpr UnionShape<U, V...> variants(std::string_view name, V... vs) {
    UnionShape<U, V...> s{name, std::tuple<V...>{vs...}};
    std::apply(
        [&](auto&... v) {
            (
                [&](auto& one) {
                    if constexpr (std::remove_cvref_t<decltype(one)>::kind == VariantKind::Struct) one.shape.owner = name;
                }(v),
                ...);
        },
        s.variants);
    return s;
}

// ---------------------------------------------------------------- text-coded enums

template <class E>
struct EnumName {
    std::string_view name;
    E value;
};

template <class E, std::size_t N>
struct TextEnumShape {
    using type = E;
    std::array<EnumName<E>, N> names;

    // The name of `v`; empty when `v` holds a code that no name has.
    constexpr std::string_view name_of(E v) const {
        for (const auto& n : names) {
            if (n.value == v) return n.name;
        }
        return {};
    }
    // The value with `code`, or the code back when no value has it.
    constexpr std::expected<E, std::int32_t> from_code(std::int32_t code) const {
        for (const auto& n : names) {
            if (static_cast<std::int32_t>(n.value) == code) return n.value;
        }
        return std::unexpected(code);
    }
};

template <class E, std::size_t N>
constexpr TextEnumShape<E, N> text_enum(const EnumName<E> (&names)[N]) {
    TextEnumShape<E, N> s{};
    for (std::size_t i = 0; i < N; ++i) s.names[i] = names[i];
    return s;
}

// ---------------------------------------------------------------- name tables

struct NameEntry {
    std::string_view name;
    std::uint32_t index = 0;
};

namespace detail {

// Every accepted name (declared names and second names) with the index it selects, and
// the list that "unknown field/variant" messages show: per entry its names, sorted.
template <class Tuple>
constexpr std::size_t total_names(const Tuple& t) {
    std::size_t n = 0;
    std::apply([&](const auto&... e) { ((n += 1 + std::remove_cvref_t<decltype(e)>::alias_count), ...); }, t);
    return n;
}

template <std::size_t Total, class Tuple>
constexpr std::array<NameEntry, Total> name_entries(const Tuple& t) {
    std::array<NameEntry, Total> out{};
    std::size_t k = 0;
    std::uint32_t i = 0;
    std::apply(
        [&](const auto&... e) {
            (
                [&](const auto& one) {
                    out[k++] = NameEntry{one.name, i};
                    for (const auto a : one.aliases) out[k++] = NameEntry{a, i};
                    ++i;
                }(e),
                ...);
        },
        t);
    return out;
}

template <std::size_t Total>
constexpr std::array<std::string_view, Total> message_names(const std::array<NameEntry, Total>& entries) {
    std::array<std::string_view, Total> out{};
    std::size_t begin = 0;
    while (begin < Total) {
        std::size_t end = begin;
        while (end < Total && entries[end].index == entries[begin].index) ++end;
        for (std::size_t k = begin; k < end; ++k) out[k] = entries[k].name;
        for (std::size_t a = begin + 1; a < end; ++a) {  // insertion sort of one entry's names
            for (std::size_t b = a; b > begin && out[b] < out[b - 1]; --b) std::swap(out[b], out[b - 1]);
        }
        begin = end;
    }
    return out;
}

template <std::size_t Total>
int find_name(const std::array<NameEntry, Total>& entries, std::string_view key) {
    for (const auto& e : entries) {
        if (e.name == key) return static_cast<int>(e.index);
    }
    return -1;
}

}  // namespace detail

// ---------------------------------------------------------------- value codecs

template <std::uint32_t Flags, class V>
bool read_value(CborReader& r, V& v);
template <std::uint32_t Flags, class W, class V>
void write_value(W& w, const V& v);

template <std::uint32_t Flags, class E>
bool read_list(CborReader& r, std::vector<E>& out) {
    Seq s;
    std::uint32_t tags = 0;
    if (!r.small_container_ahead(4, s)) {
        Item it;
        if (!r.next(it)) return false;
        if (it.kind != ItemKind::Array) return r.mismatch(it, "a sequence");
        s = CborReader::seq_of(it);
        tags = it.tags;
    }
    if (!r.enter()) return false;
    out.clear();
    if (!s.indefinite) {
        const std::uint64_t cap = std::min<std::uint64_t>(PREALLOC_BYTES / sizeof(E), r.remaining());
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, cap)));
    }
    for (;;) {
        const int more = r.seq_next(s, false);
        if (more < 0) return false;
        if (more == 0) break;
        if constexpr (std::is_same_v<E, bool>) {
            bool b = false;
            if (!r.read_bool(b)) return false;
            out.push_back(b);
        } else {
            if (!read_value<Flags & field_flags::BYTE_STRING>(r, out.emplace_back())) return false;
        }
    }
    r.leave(1 + tags);
    return true;
}

template <std::uint32_t Flags, class M>
bool read_text_map(CborReader& r, M& out) {
    Item it;
    if (!r.next(it)) return false;
    if (it.kind != ItemKind::Map) return r.mismatch(it, "a map");
    if (!r.enter()) return false;
    out.clear();
    Seq s = CborReader::seq_of(it);
    for (;;) {
        const int more = r.seq_next(s, true);
        if (more < 0) return false;
        if (more == 0) break;
        // A byte-string key that names the same text as a text key would make the
        // outcome depend on the order in which the two are read.
        if (r.refusing_rewritten() && !r.at_end() && (r.peek() >> 5) == 2) return r.fail(CodecErrorKind::RecordMismatch, 0);
        std::string key;
        if (!r.read_text(key)) return false;
        typename M::mapped_type value{};
        if (!read_value<Flags & field_flags::BYTE_STRING>(r, value)) return false;
        out.insert_or_assign(std::move(key), std::move(value));
    }
    r.leave(1 + it.tags);
    return true;
}

template <std::uint32_t Flags, class V>
bool read_value(CborReader& r, V& v) {
    using namespace field_flags;
    if constexpr ((Flags & NULL_DEFAULT) != 0) {
        if (!r.at_end() && r.peek() == 0xf6) {
            r.advance();
            v = V{};
            return true;
        }
        return read_value<Flags & ~NULL_DEFAULT>(r, v);
    } else if constexpr (is_optional_v<V>) {
        if (!r.at_end() && r.peek() == 0xf6) {
            r.advance();
            v.reset();
            return true;
        }
        return read_value<Flags>(r, v.emplace());
    } else if constexpr (std::is_same_v<V, bool>) {
        return r.read_bool(v);
    } else if constexpr (std::is_same_v<V, char32_t>) {
        return r.read_char(v);
    } else if constexpr (std::is_integral_v<V>) {
        return r.read_int(v, integer_name<V>());
    } else if constexpr (std::is_same_v<V, double>) {
        return r.read_f64(v);
    } else if constexpr (std::is_same_v<V, std::string>) {
        return r.read_text(v);
    } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
        if constexpr ((Flags & BYTE_STRING) != 0) return r.read_byte_string(v);
        else return r.read_byte_array(v);
    } else if constexpr (is_vector<V>::value) {
        return read_list<Flags>(r, v);
    } else if constexpr (is_text_map<V>::value) {
        return read_text_map<Flags>(r, v);
    } else if constexpr (is_box<V>::value) {
        return read_value<Flags>(r, *v);
    } else {
        return cbor_read(r, v);  // a declared record, union or text-coded enum
    }
}

// ---------------------------------------------------------------- record engine

namespace detail {

template <const auto& S>
struct RecordTables {
    using Shape = std::remove_cvref_t<decltype(S)>;
    using T = typename Shape::type;
    static constexpr std::size_t N = std::tuple_size_v<decltype(S.fields)>;
    static constexpr std::size_t TOTAL = total_names(S.fields);
    static constexpr std::array<NameEntry, TOTAL> entries = name_entries<TOTAL>(S.fields);
    static constexpr std::array<std::string_view, TOTAL> listed = message_names<TOTAL>(entries);

    template <std::size_t I>
    static constexpr std::string_view name_of() {
        return std::get<I>(S.fields).name;
    }
    template <std::size_t... I>
    static constexpr std::array<std::string_view, N> names_of(std::index_sequence<I...>) {
        return {name_of<I>()...};
    }
    static constexpr std::array<std::string_view, N> names = names_of(std::make_index_sequence<N>{});

    // Whether a key equal to field i's name selects field i (no earlier entry of the
    // name table has that name), so that the reader may try the next field's name first.
    static constexpr std::array<bool, N> selects_own = [] {
        std::array<bool, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            for (const auto& e : entries) {
                if (e.name == names[i]) {
                    out[i] = e.index == i;
                    break;
                }
            }
        }
        return out;
    }();

    // A field that must be present: in a map (missing field) and in an array (length).
    template <std::size_t I>
    static constexpr bool map_required() {
        using F = std::remove_cvref_t<decltype(std::get<I>(S.fields))>;
        return !S.defaulted && !is_optional_v<typename F::value_type> && (F::flags & field_flags::HAS_DEFAULT) == 0;
    }
    template <std::size_t I>
    static constexpr bool array_required() {
        using F = std::remove_cvref_t<decltype(std::get<I>(S.fields))>;
        return !S.defaulted && (F::flags & field_flags::HAS_DEFAULT) == 0;
    }
    template <std::size_t... I>
    static constexpr std::array<bool, N> map_required_of(std::index_sequence<I...>) {
        return {map_required<I>()...};
    }
    template <std::size_t... I>
    static constexpr std::array<bool, N> array_required_of(std::index_sequence<I...>) {
        return {array_required<I>()...};
    }
    static constexpr std::array<bool, N> required_in_map = map_required_of(std::make_index_sequence<N>{});
    static constexpr std::array<bool, N> required_in_array = array_required_of(std::make_index_sequence<N>{});

    template <std::size_t I>
    static bool read_field(CborReader& r, T& out) {
        constexpr const auto& f = std::get<I>(S.fields);
        using F = std::remove_cvref_t<decltype(f)>;
        return read_value<F::flags>(r, out.*(f.member));
    }
    using Reader = bool (*)(CborReader&, T&);
    template <std::size_t... I>
    static constexpr std::array<Reader, N> readers_of(std::index_sequence<I...>) {
        return {&read_field<I>...};
    }
    static constexpr std::array<Reader, N> readers = readers_of(std::make_index_sequence<N>{});
};

std::string record_expected(std::string_view owner, std::string_view name);
bool unknown_field(CborReader& r, const Item& key, std::span<const std::string_view> listed);

// The field a key names (-1: none, -2: failed). Writers write keys in declaration order,
// so the field after the last one read (`next_field`) is tried first. A key matched
// against a declared name is valid UTF-8 as that name is; only other keys are checked.
template <const auto& S>
int read_field_key(CborReader& r, std::size_t next_field) {
    using Tab = RecordTables<S>;
    std::string_view name;
    if (const std::size_t n = r.short_text_ahead(name)) {
        int idx = -1;
        if (next_field < Tab::N && Tab::selects_own[next_field] && Tab::names[next_field] == name) {
            idx = static_cast<int>(next_field);
        } else {
            idx = find_name(Tab::entries, name);
        }
        if (idx >= 0) {
            r.advance(n);
            return idx;
        }
    }
    Item it;
    if (!r.next(it)) return -2;
    int idx;
    switch (it.kind) {
        case ItemKind::Text:
        case ItemKind::Bytes:
            idx = find_name(Tab::entries, it.str);
            if (idx < 0 && S.strict) {
                unknown_field(r, it, Tab::listed);
                return -2;
            }
            break;
        case ItemKind::Unsigned:
            if (it.arg < Tab::N) {
                idx = static_cast<int>(it.arg);
            } else if (S.strict) {
                r.invalid_value(it, fmt::format("field index 0 <= i < {}", Tab::N));
                return -2;
            } else {
                idx = -1;
            }
            break;
        default: r.mismatch(it, "field identifier"); return -2;
    }
    r.leave(it.tags);
    return idx;
}

template <const auto& S, class T>
bool read_map_form(CborReader& r, T& out, Seq s) {
    using Tab = RecordTables<S>;
    std::array<bool, Tab::N> seen{};
    std::size_t next_field = 0;
    for (;;) {
        const int more = r.seq_next(s, true);
        if (more < 0) return false;
        if (more == 0) break;
        const int idx = read_field_key<S>(r, next_field);
        if (idx == -2) return false;
        if (idx == -1) {
            if (!r.skip()) return false;
            continue;
        }
        if (seen[idx]) return r.fail_message(fmt::format("duplicate field `{}`", Tab::names[idx]));
        seen[idx] = true;
        next_field = static_cast<std::size_t>(idx) + 1;
        if (!Tab::readers[idx](r, out)) return false;
    }
    if constexpr (!S.defaulted) {
        for (std::size_t i = 0; i < Tab::N; ++i) {
            if (!seen[i] && Tab::required_in_map[i]) return r.fail_message(fmt::format("missing field `{}`", Tab::names[i]));
        }
    }
    return true;
}

template <const auto& S, class T>
bool read_array_form(CborReader& r, T& out, const Item& head) {
    using Tab = RecordTables<S>;
    Seq s = CborReader::seq_of(head);
    for (std::size_t i = 0; i < Tab::N; ++i) {
        const int more = r.seq_next(s, false);
        if (more < 0) return false;
        if (more == 0) {
            for (std::size_t j = i; j < Tab::N; ++j) {
                if (Tab::required_in_array[j]) {
                    return r.fail_message(fmt::format("invalid length {}, expected {} with {} element{}", i,
                                                      record_expected(S.owner, S.name), Tab::N, Tab::N == 1 ? "" : "s"));
                }
            }
            return true;
        }
        if (!Tab::readers[i](r, out)) return false;
    }
    return r.seq_end(s);
}

template <const auto& S, class T>
bool read_record(CborReader& r, T& out) {
    if (Seq s; r.small_container_ahead(5, s)) {
        if (!r.enter() || !read_map_form<S>(r, out, s)) return false;
        r.leave();
        return true;
    }
    Item it;
    if (!r.next(it)) return false;
    if (it.kind == ItemKind::Map) {
        if (!r.enter() || !read_map_form<S>(r, out, CborReader::seq_of(it))) return false;
    } else if (it.kind == ItemKind::Array) {
        if (!r.enter() || !read_array_form<S>(r, out, it)) return false;
    } else {
        return r.mismatch(it, record_expected(S.owner, S.name));
    }
    r.leave(1 + it.tags);
    return true;
}

template <const auto& S, class T>
void write_record(CborWriter& w, const T& v) {
    if (!w.enter()) return;
    const auto skipped = [&](const auto& f) -> bool {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr ((F::flags & field_flags::SKIP_NONE) != 0) {
            if (!(v.*(f.member)).has_value()) return true;
        }
        if constexpr ((F::flags & field_flags::SKIP_EMPTY) != 0) {
            if ((v.*(f.member)).empty()) return true;
        }
        return false;
    };
    std::size_t count = 0;
    std::apply([&](const auto&... f) { ((count += skipped(f) ? 0 : 1), ...); }, S.fields);
    w.map_head(count);
    std::apply(
        [&](const auto&... f) {
            (
                [&](const auto& one) {
                    if (skipped(one)) return;
                    w.trusted_text(one.name);
                    write_value<std::remove_cvref_t<decltype(one)>::flags>(w, v.*(one.member));
                }(f),
                ...);
        },
        S.fields);
    w.leave();
}

// ---------------------------------------------------------------- union engine

enum class Form : std::uint8_t { Map, Array, Bare };

template <class U>
std::size_t alternative_of(const U& v) {
    if constexpr (std::is_enum_v<U>) return static_cast<std::size_t>(v);
    else return v.index();
}

// The record shape of struct variant J, as a variable that can be a template argument.
template <const auto& S, std::size_t J>
struct VariantRecord {
    static constexpr auto shape = std::get<J>(S.variants).shape;
};

template <const auto& S>
struct UnionTables {
    using Shape = std::remove_cvref_t<decltype(S)>;
    using U = typename Shape::type;
    static constexpr std::size_t N = std::tuple_size_v<decltype(S.variants)>;
    static constexpr std::size_t TOTAL = total_names(S.variants);
    static constexpr std::array<NameEntry, TOTAL> entries = name_entries<TOTAL>(S.variants);
    static constexpr std::array<std::string_view, TOTAL> listed = message_names<TOTAL>(entries);

    template <std::size_t J>
    static bool read_variant(CborReader& r, U& out, Form form, Seq& seq) {
        constexpr const auto& var = std::get<J>(S.variants);
        using V = std::remove_cvref_t<decltype(var)>;
        if constexpr (V::kind == VariantKind::Unit) {
            if (form == Form::Map) {
                if (!r.read_unit()) return false;
            } else if (form == Form::Array) {
                const int more = r.seq_next(seq, false, true);
                if (more < 0) return false;
                if (more == 0) return r.fail(CodecErrorKind::LongVariantArray, r.position());
                if (!r.read_unit()) return false;
            }
            if constexpr (std::is_enum_v<U>) out = static_cast<U>(V::index);
            else out.template emplace<V::index>();
            return true;
        } else {
            if (form == Form::Bare) {
                return r.fail_message(fmt::format("invalid type: unit variant, expected {}",
                                                  V::kind == VariantKind::Struct ? "struct variant" : "newtype variant"));
            }
            if (form == Form::Array) {
                const int more = r.seq_next(seq, false, true);
                if (more < 0) return false;
                if (more == 0) return r.fail(CodecErrorKind::ShortVariantArray, r.position());
            }
            if constexpr (V::kind == VariantKind::Newtype) {
                return read_value<0>(r, out.template emplace<V::index>());
            } else if constexpr (V::kind == VariantKind::Struct) {
                return read_record<VariantRecord<S, J>::shape>(r, out.template emplace<V::index>());
            } else {
                typename V::payload_type payload{};
                if (!read_value<0>(r, payload)) return false;
                out = var.convert(std::move(payload));
                return true;
            }
        }
    }
    using Reader = bool (*)(CborReader&, U&, Form, Seq&);
    template <std::size_t... J>
    static constexpr std::array<Reader, N> readers_of(std::index_sequence<J...>) {
        return {&read_variant<J>...};
    }
    static constexpr std::array<Reader, N> readers = readers_of(std::make_index_sequence<N>{});
};

bool unknown_variant(CborReader& r, const Item& id, std::span<const std::string_view> listed);

template <const auto& S>
int read_variant_id(CborReader& r) {
    using Tab = UnionTables<S>;
    std::string_view name;
    if (const std::size_t n = r.short_text_ahead(name)) {
        if (const int j = find_name(Tab::entries, name); j >= 0) {
            r.advance(n);
            return j;
        }
    }
    Item it;
    if (!r.next(it)) return -1;
    int j;
    switch (it.kind) {
        case ItemKind::Text:
        case ItemKind::Bytes:
            j = find_name(Tab::entries, it.str);
            if (j < 0) {
                unknown_variant(r, it, Tab::listed);
                return -1;
            }
            break;
        case ItemKind::Unsigned:
            if (it.arg >= Tab::N) {
                r.invalid_value(it, fmt::format("variant index 0 <= i < {}", Tab::N));
                return -1;
            }
            j = static_cast<int>(it.arg);
            break;
        default: r.mismatch(it, "variant identifier"); return -1;
    }
    r.leave(it.tags);
    return j;
}

template <const auto& S, class U>
bool read_union(CborReader& r, U& out) {
    using Tab = UnionTables<S>;
    if (r.at_end()) return r.eof_value();
    const std::uint8_t b = r.peek();
    Seq seq;
    if (b == 0xa1) {
        r.advance();
        if (!r.enter()) return false;
        const int j = read_variant_id<S>(r);
        if (j < 0 || !Tab::readers[j](r, out, Form::Map, seq)) return false;
        r.leave();
        return true;
    }
    if ((b >= 0x80 && b <= 0x9b) || b == 0x9f) {
        Item it;
        if (!r.next(it) || !r.enter()) return false;
        seq = CborReader::seq_of(it);
        const int more = r.seq_next(seq, false, true);
        if (more < 0) return false;
        if (more == 0) return r.fail(CodecErrorKind::ShortVariantArray, r.position());
        const int j = read_variant_id<S>(r);
        if (j < 0 || !Tab::readers[j](r, out, Form::Array, seq) || !r.seq_end(seq)) return false;
        r.leave();
        return true;
    }
    if (b >= 0x9c && b <= 0x9e) return r.fail(CodecErrorKind::ReservedCode, r.position() + 1);
    const int j = read_variant_id<S>(r);
    return j >= 0 && Tab::readers[j](r, out, Form::Bare, seq);
}

template <const auto& S, std::size_t J, class U>
void write_variant(CborWriter& w, const U& v, std::size_t alt, bool& written) {
    constexpr const auto& var = std::get<J>(S.variants);
    using V = std::remove_cvref_t<decltype(var)>;
    if constexpr (V::kind != VariantKind::ReadOnly) {
        if (written || alt != V::index) return;
        written = true;
        if constexpr (V::kind == VariantKind::Unit) {
            w.trusted_text(var.name);
        } else {
            if (!w.enter()) return;
            w.map_head(1);
            w.trusted_text(var.name);
            if constexpr (V::kind == VariantKind::Newtype) {
                write_value<0>(w, std::get<V::index>(v));
            } else {
                write_record<VariantRecord<S, J>::shape>(w, std::get<V::index>(v));
            }
            w.leave();
        }
    }
}

template <const auto& S, class U, std::size_t... J>
void write_union(CborWriter& w, const U& v, std::index_sequence<J...>) {
    const std::size_t alt = alternative_of(v);
    bool written = false;
    (write_variant<S, J>(w, v, alt, written), ...);
    if (!written) w.fail_message(fmt::format("{} holds no variant that can be written", S.name));
}

template <const auto& S, class U>
void write_union(CborWriter& w, const U& v) {
    write_union<S>(w, v, std::make_index_sequence<std::tuple_size_v<decltype(S.variants)>>{});
}

// ---------------------------------------------------------------- text-coded enum engine

bool parse_code(std::string_view text, std::int32_t& code);

template <const auto& S, class E>
bool read_text_enum(CborReader& r, E& out) {
    std::string_view name;
    if (const std::size_t n = r.short_text_ahead(name); n != 0 && !name.empty()) {
        for (const auto& e : S.names) {
            if (e.name == name) {
                r.advance(n);
                out = e.value;
                return true;
            }
        }
    }
    std::string text;
    if (!r.read_text(text)) return false;
    std::int32_t code = 0;
    if (!text.empty()) {
        for (const auto& n : S.names) {
            if (n.name == text) {
                out = n.value;
                return true;
            }
        }
        if (!parse_code(text, code)) return r.fail_message("Unknown variant: " + text);
    }
    const auto value = S.from_code(code);
    if (!value) return r.fail_message("Invalid enum value: " + text);
    out = *value;
    return true;
}

template <const auto& S, class E>
void write_text_enum(CborWriter& w, const E& v) {
    const std::string_view name = S.name_of(v);
    if (name.empty()) return w.fail_message(fmt::format("no name for enum code {}", static_cast<std::int64_t>(v)));
    w.trusted_text(name);
}

// ---------------------------------------------------------------- shape dispatch

template <class S> struct is_record_shape : std::false_type {};
template <class T, class... F> struct is_record_shape<RecordShape<T, F...>> : std::true_type {};
template <class S> struct is_union_shape : std::false_type {};
template <class U, class... V> struct is_union_shape<UnionShape<U, V...>> : std::true_type {};

template <const auto& S, class T>
bool read_shape(CborReader& r, T& out) {
    using Shape = std::remove_cvref_t<decltype(S)>;
    if constexpr (is_record_shape<Shape>::value) return read_record<S>(r, out);
    else if constexpr (is_union_shape<Shape>::value) return read_union<S>(r, out);
    else return read_text_enum<S>(r, out);
}

template <const auto& S, class T>
void write_shape(CborWriter& w, const T& v) {
    using Shape = std::remove_cvref_t<decltype(S)>;
    if constexpr (is_record_shape<Shape>::value) write_record<S>(w, v);
    else if constexpr (is_union_shape<Shape>::value) write_union<S>(w, v);
    else write_text_enum<S>(w, v);
}

}  // namespace detail

// ---------------------------------------------------------------- canonical writer
//
// The canonical form written straight from the declaration: each record's field order
// by encoded key is settled once per type at compile time, absent optionals are left
// out, text maps are written in the order of their encoded keys. The bytes equal those
// of writing the record, reading them back and putting them in canonical form.

// Whether the value writes as null: an absent optional, at any depth.
template <class V>
bool writes_null(const V& v) {
    if constexpr (is_optional_v<V>) return !v.has_value() || writes_null(*v);
    else if constexpr (is_box<V>::value) return writes_null(*v);
    else return false;
}

// Entries of a text map put in the order of their encoded keys, through pointers held on
// the stack for the small maps that records carry (no allocation), on the heap past that.
template <class Entry>
class MapOrder {
public:
    explicit MapOrder(std::size_t n) {
        if (n > local_.size()) heap_.resize(n);
        at_ = n > local_.size() ? heap_.data() : local_.data();
    }
    const Entry** begin() { return at_; }

private:
    std::array<const Entry*, 32> local_;
    std::vector<const Entry*> heap_;
    const Entry** at_;
};

template <std::uint32_t Flags, class M>
void canonical_text_map(CanonicalWriter& w, const M& m) {
    using Entry = typename M::value_type;
    // Under std::less the map already holds its keys bytewise ascending and once each,
    // so their encoded order is a stable sort by length; another comparator's order is
    // sorted in full and checked for a key met twice.
    constexpr bool bytewise = std::is_same_v<typename M::key_compare, std::less<std::string>> ||
                              std::is_same_v<typename M::key_compare, std::less<>>;
    w.enter();
    std::size_t count = 0;
    bool ordered = true;
    const std::string* previous = nullptr;
    for (const auto& [key, value] : m) {
        if (!writes_null(value)) ++count;
        if (previous != nullptr && (bytewise ? previous->size() > key.size() : !key_before(*previous, key))) ordered = false;
        previous = &key;
    }
    w.head(5, count);
    const auto entry = [&w](const Entry& kv) {
        if (writes_null(kv.second)) return;
        w.text(kv.first);
        write_value<Flags & field_flags::BYTE_STRING>(w, kv.second);
    };
    if (ordered) {
        for (const auto& kv : m) entry(kv);
        w.leave();
        return;
    }
    MapOrder<Entry> order(m.size());
    const Entry** sorted = order.begin();
    const std::size_t n = m.size();
    std::size_t filled = 0;
    for (const auto& kv : m) sorted[filled++] = &kv;
    if constexpr (bytewise) {
        if (n <= 32) {
            for (std::size_t i = 1; i < n; ++i) {
                const Entry* e = sorted[i];
                std::size_t j = i;
                for (; j > 0 && sorted[j - 1]->first.size() > e->first.size(); --j) sorted[j] = sorted[j - 1];
                sorted[j] = e;
            }
        } else {
            std::stable_sort(sorted, sorted + n, [](const Entry* a, const Entry* b) { return a->first.size() < b->first.size(); });
        }
    } else {
        std::sort(sorted, sorted + n, [](const Entry* a, const Entry* b) { return key_before(a->first, b->first); });
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!bytewise && i > 0 && !key_before(sorted[i - 1]->first, sorted[i]->first)) w.decline();  // a key twice
        entry(*sorted[i]);
    }
    w.leave();
}

// ---------------------------------------------------------------- value writer
//
// One dispatch over the field kinds for both writers: `CborWriter` writes the record's
// own form, `CanonicalWriter` its canonical form. They differ only where the writer's
// type decides below: a text map, a declared type, and what a level past the nesting
// limit does (the CBOR writer fails and writes nothing below it; the canonical writer
// declines and carries on, its bytes then unused).

void write_char(CborWriter& w, char32_t c);
void write_char(CanonicalWriter& w, char32_t c);

inline bool enter_level(CborWriter& w) { return w.enter(); }
inline bool enter_level(CanonicalWriter& w) {
    w.enter();
    return true;
}

template <std::uint32_t Flags, class W, class V>
void write_value(W& w, const V& v) {
    using namespace field_flags;
    constexpr bool canonical = std::is_same_v<W, CanonicalWriter>;
    if constexpr (is_optional_v<V>) {
        if (!v) w.null();
        else write_value<Flags>(w, *v);
    } else if constexpr (std::is_same_v<V, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<V, char32_t>) {
        write_char(w, v);
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        w.signed_int(v);
    } else if constexpr (std::is_integral_v<V>) {
        w.unsigned_int(v);
    } else if constexpr (std::is_same_v<V, double>) {
        w.float64(v);
    } else if constexpr (std::is_same_v<V, std::string>) {
        w.text(v);
    } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
        if constexpr ((Flags & BYTE_STRING) != 0) {
            w.byte_string(v);
        } else {
            if (!enter_level(w)) return;
            w.byte_array(v);
            w.leave();
        }
    } else if constexpr (is_vector<V>::value) {
        if (!enter_level(w)) return;
        w.head(4, v.size());
        for (const auto& e : v) write_value<Flags & BYTE_STRING>(w, static_cast<const typename V::value_type&>(e));
        w.leave();
    } else if constexpr (is_text_map<V>::value && canonical) {
        canonical_text_map<Flags>(w, v);
    } else if constexpr (is_text_map<V>::value) {
        if (!enter_level(w)) return;
        w.head(5, v.size());
        for (const auto& [key, value] : v) {
            w.text(key);
            write_value<Flags & BYTE_STRING>(w, value);
        }
        w.leave();
    } else if constexpr (is_box<V>::value) {
        write_value<Flags>(w, *v);
    } else if constexpr (canonical) {
        cbor_write_canonical(w, v);  // a declared record, union or text-coded enum
    } else {
        cbor_write(w, v);
    }
}

namespace detail {

// The record's fields in the order of their encoded names, and whether no name repeats.
template <const auto& S>
struct CanonicalOrder {
    using Tab = RecordTables<S>;
    static constexpr std::size_t N = Tab::N;
    static constexpr std::array<std::size_t, N> order = [] {
        std::array<std::size_t, N> o{};
        for (std::size_t i = 0; i < N; ++i) o[i] = i;
        for (std::size_t i = 1; i < N; ++i) {
            for (std::size_t j = i; j > 0 && key_before(Tab::names[o[j]], Tab::names[o[j - 1]]); --j) {
                std::swap(o[j], o[j - 1]);
            }
        }
        return o;
    }();
    static constexpr bool unique = [] {
        for (std::size_t i = 1; i < N; ++i) {
            if (!key_before(Tab::names[order[i - 1]], Tab::names[order[i]])) return false;
        }
        return true;
    }();
};

template <const auto& S, std::size_t I, class T>
bool canonical_present(const T& v) {
    constexpr const auto& f = std::get<I>(S.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr ((F::flags & field_flags::SKIP_EMPTY) != 0) {
        if ((v.*(f.member)).empty()) return false;
    }
    return !writes_null(v.*(f.member));
}

template <const auto& S, std::size_t I, class T>
void canonical_field(CanonicalWriter& w, const T& v) {
    if (!canonical_present<S, I>(v)) return;
    constexpr const auto& f = std::get<I>(S.fields);
    if constexpr (f.name.size() < 24) w.short_trusted_text<f.name.size()>(f.name.data());
    else w.trusted_text(f.name);
    write_value<std::remove_cvref_t<decltype(f)>::flags>(w, v.*(f.member));
}

template <const auto& S, class T, std::size_t... K>
void canonical_fields(CanonicalWriter& w, const T& v, std::index_sequence<K...>) {
    using Order = CanonicalOrder<S>;
    w.head(5, (std::size_t{0} + ... + (canonical_present<S, K>(v) ? 1 : 0)));
    (canonical_field<S, Order::order[K]>(w, v), ...);
}

template <const auto& S, class T>
void canonical_record(CanonicalWriter& w, const T& v) {
    using Order = CanonicalOrder<S>;
    if constexpr (!Order::unique) {
        w.decline();  // two fields of one name: the record's own bytes go the slower route
    } else {
        w.enter();
        canonical_fields<S>(w, v, std::make_index_sequence<Order::N>{});
        w.leave();
    }
}

template <const auto& S, std::size_t J, class U>
void canonical_variant(CanonicalWriter& w, const U& v, std::size_t alt, bool& written) {
    constexpr const auto& var = std::get<J>(S.variants);
    using V = std::remove_cvref_t<decltype(var)>;
    if constexpr (V::kind != VariantKind::ReadOnly) {
        if (written || alt != V::index) return;
        written = true;
        if constexpr (V::kind == VariantKind::Unit) {
            w.trusted_text(var.name);
        } else {
            w.enter();
            if constexpr (V::kind == VariantKind::Newtype) {
                const auto& payload = std::get<V::index>(v);
                if (writes_null(payload)) {
                    w.head(5, 0);  // {"Name": null} loses its one entry
                } else {
                    w.head(5, 1);
                    w.trusted_text(var.name);
                    write_value<0>(w, payload);
                }
            } else {
                w.head(5, 1);
                w.trusted_text(var.name);
                canonical_record<VariantRecord<S, J>::shape>(w, std::get<V::index>(v));
            }
            w.leave();
        }
    }
}

template <const auto& S, class U, std::size_t... J>
void canonical_union(CanonicalWriter& w, const U& v, std::index_sequence<J...>) {
    const std::size_t alt = alternative_of(v);
    bool written = false;
    (canonical_variant<S, J>(w, v, alt, written), ...);
    if (!written) w.decline();
}

template <const auto& S, class E>
void canonical_text_enum(CanonicalWriter& w, const E& v) {
    for (const auto& n : S.names) {
        if (n.value == v) {
            w.trusted_text(n.name);
            return;
        }
    }
    w.decline();
}

template <const auto& S, class T>
void canonical_shape(CanonicalWriter& w, const T& v) {
    using Shape = std::remove_cvref_t<decltype(S)>;
    if constexpr (is_record_shape<Shape>::value) canonical_record<S>(w, v);
    else if constexpr (is_union_shape<Shape>::value)
        canonical_union<S>(w, v, std::make_index_sequence<std::tuple_size_v<decltype(S.variants)>>{});
    else canonical_text_enum<S>(w, v);
}

}  // namespace detail
}  // namespace morvane::schema_base

// Defines the writers and reader declared by MORVANE_CBOR_DECLARE(Type), from a shape
// (record<...>, variants<...> or text_enum<...>). Use it in Type's namespace, in one .cpp.
#define MORVANE_CBOR_DEFINE(Type, ...)                                                           \
    namespace {                                                                                  \
    using namespace ::morvane::schema_base;                                                      \
    constexpr auto morvane_cbor_shape_##Type = (__VA_ARGS__);                                     \
    static_assert(std::is_same_v<typename decltype(morvane_cbor_shape_##Type)::type, Type>,       \
                  "the shape describes another type");                                           \
    }                                                                                            \
    void cbor_write(::morvane::schema_base::CborWriter& writer, const Type& value) {             \
        ::morvane::schema_base::detail::write_shape<morvane_cbor_shape_##Type>(writer, value);   \
    }                                                                                            \
    void cbor_write_canonical(::morvane::schema_base::CanonicalWriter& writer, const Type& value) { \
        ::morvane::schema_base::detail::canonical_shape<morvane_cbor_shape_##Type>(writer, value);  \
    }                                                                                            \
    bool cbor_read(::morvane::schema_base::CborReader& reader, Type& value) {                    \
        return ::morvane::schema_base::detail::read_shape<morvane_cbor_shape_##Type>(reader, value); \
    }
