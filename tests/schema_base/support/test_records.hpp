#pragma once
// Small records that exercise every generic rule of the record codec once.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_base::testing {

struct Inner {
    std::string key;
    std::uint32_t value = 0;
    bool operator==(const Inner&) const = default;
};
MORVANE_CBOR_DECLARE(Inner);

// Lenient, with a record-level default; a fixed map that writes absent optionals as null.
struct Sample {
    std::string name;
    std::int32_t count = 0;
    std::optional<std::int64_t> limit;
    std::vector<std::uint8_t> data;
    std::vector<Inner> items;
    bool flag = false;
    double ratio = 0;
    bool operator==(const Sample&) const = default;
};
MORVANE_CBOR_DECLARE(Sample);

// Strict, without a record-level default: `a` is required, `b` optional.
struct StrictPair {
    std::string a;
    std::optional<std::int32_t> b;
    bool operator==(const StrictPair&) const = default;
};
MORVANE_CBOR_DECLARE(StrictPair);

// One field, required, for the singular array text.
struct Single {
    std::uint64_t only = 0;
    bool operator==(const Single&) const = default;
};
MORVANE_CBOR_DECLARE(Single);

// Required, with a defaulted field before the required one.
struct DefaultFirst {
    std::int32_t a = 0;
    std::string b;
    bool operator==(const DefaultFirst&) const = default;
};
MORVANE_CBOR_DECLARE(DefaultFirst);

enum class Direction : std::int32_t { Ascending = 0, Descending = 1 };
MORVANE_CBOR_DECLARE(Direction);
// Lookups over the codec's own name table.
std::string_view as_str(Direction d);
std::expected<Direction, std::int32_t> try_direction(std::int32_t code);

enum class Fn : std::uint8_t { Abs, Lower, Upper };
MORVANE_CBOR_DECLARE(Fn);

struct Rect {
    std::int32_t w = 0;
    std::int32_t h = 0;
    bool operator==(const Rect&) const = default;
};

struct OldSquare {
    std::int32_t side = 0;
    bool operator==(const OldSquare&) const = default;
};
MORVANE_CBOR_DECLARE(OldSquare);

// A union of a unit, two newtype and a struct variant, with a second name and a variant
// that is only read (an old square becomes a rectangle).
struct Shape : std::variant<std::monostate, double, std::string, Rect> {
    using variant::variant;
};
MORVANE_CBOR_DECLARE(Shape);

struct Expr;
// Every per-field option, a counted map, and recursion through Box.
struct Options {
    std::optional<std::string> note;                  // left out when absent
    std::vector<std::int32_t> codes;                  // left out when empty
    std::int32_t fee = 0;                             // null reads as 0
    std::string stage;                                // second name "kind"
    std::vector<std::uint8_t> blob;                   // CBOR byte string
    std::map<std::string, std::int64_t> totals;       // text map, written sorted
    char32_t escape = U'\\';                          // one character
    std::optional<Direction> direction;               // text-coded enum
    std::optional<Shape> shape;                       // union
    std::vector<Fn> functions;                        // unit-only union
    bool operator==(const Options&) const = default;
};
MORVANE_CBOR_DECLARE(Options);

struct Expr {
    std::string op;
    std::vector<schema_base::Box<Expr>> args;
    bool operator==(const Expr&) const = default;
};
MORVANE_CBOR_DECLARE(Expr);

// The shape of a content hash: a fixed map of a byte vector and a code.
struct HashLike {
    std::vector<std::uint8_t> bytes_data;
    std::int32_t hash_type = 0;
    bool operator==(const HashLike&) const = default;
};
MORVANE_CBOR_DECLARE(HashLike);

}  // namespace morvane::schema_base::testing
