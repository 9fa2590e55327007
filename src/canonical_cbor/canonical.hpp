#pragma once
// The canonical CBOR form: one encoding per piece of content, so that equal content
// gives equal bytes and an equal content hash. It works on the generic value tree:
// maps with text keys only, sorted by their encoded bytes, no key twice and no null
// entry; no tags; byte strings and floats handled by the chosen profile.

#include <cstdint>
#include <expected>
#include <string>

#include "schema_base/cbor_value.hpp"

namespace morvane::canonical_cbor {

using schema_base::Bytes;
using schema_base::CborEntry;
using schema_base::CborValue;

// Text (0): byte strings become Base64 text, floats decimal text. Content (1, and any
// byte other than 0 and 2): both kept, -0 and every NaN normalised. Strict (2): both refused.
enum class CanonicalProfile : std::uint8_t { Text = 0, Content = 1, Strict = 2 };

struct Error {
    enum class Kind : std::uint8_t { Cbor, Base64, InvalidLength };
    Kind kind = Kind::Cbor;
    std::string message;        // Cbor, Base64
    std::size_t expected = 0;   // InvalidLength
    std::size_t got = 0;        // InvalidLength

    static Error cbor(std::string message) { return {Kind::Cbor, std::move(message), 0, 0}; }

    // `Cbor("…")`, `Base64("…")`, `InvalidLength { expected: 1, got: 2 }`.
    std::string diagnostic() const;
    std::string display() const;
    bool operator==(const Error&) const = default;
};

inline std::string describe(const Error& e) { return e.display(); }

template <class T>
using CanonicalResult = std::expected<T, Error>;

// Values nested deeper than this are refused rather than recursed into.
inline constexpr std::size_t MAX_CANONICAL_DEPTH = 512;

// Puts `value` (consumed) in canonical form under `profile`.
CanonicalResult<CborValue> canonicalize(CborValue value, CanonicalProfile profile);

// Writes the value as it stands: shortest heads, definite lengths, map entries in
// their stored order, floats in the shortest width that keeps their 64 bits.
CanonicalResult<Bytes> encode_value(const CborValue& value);

// The diagnostic form of a value: kind name and content, e.g. `Text("a")`, `Integer(1)`.
std::string diagnostic(const CborValue& value);

// Shortest decimal digits that read back as the same double, positional, no ".0" for
// whole numbers ("1", "0.1", "-0"); "NaN", "inf", "-inf".
std::string decimal_text(double value);

}  // namespace morvane::canonical_cbor
