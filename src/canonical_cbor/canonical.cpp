/*
 * Rewrites a CBOR value tree into the canonical form of a profile, and words values and errors for
 * messages. `canonicalize` consumes the tree and walks it depth first through
 * `Canonicalizer::run`, which passes floats to `floating` and maps to `map`, and `map` calls `run`
 * again for its values. The first failure ends the walk and no partial tree is returned. Encoding
 * is a separate step: `encode_value` writes a tree as it stands, so a caller wanting canonical
 * bytes canonicalizes first.
 */
#include "canonical_cbor/canonical.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>

#include "text/text.hpp"

namespace morvane::canonical_cbor {
namespace {

using Kind = CborValue::Kind;

// The one bit pattern written for NaN, since NaNs differ in sign and payload and would otherwise
// give different bytes for the same meaning.
constexpr std::uint64_t CANONICAL_NAN_BITS = 0x7FF8000000000000ULL;

// The profiles part ways only over byte strings and floats; tags, map keys, ordering and depth
// follow the same rules in each.
struct Canonicalizer {
    CanonicalProfile profile;

    bool text_profile() const { return profile == CanonicalProfile::Text; }
    bool strict_profile() const { return profile == CanonicalProfile::Strict; }

    CanonicalResult<CborValue> run(CborValue&& v, std::size_t depth) {
        // The root is at depth 0 and each array or map adds one, so a value exactly at
        // `MAX_CANONICAL_DEPTH` still passes. The check comes before any descent, which bounds the
        // recursion here.
        if (depth > MAX_CANONICAL_DEPTH) return std::unexpected(Error::cbor("canonical object nested too deeply"));
        switch (v.kind) {
            case Kind::Integer:
            case Kind::Text:
            case Kind::Bool:
            case Kind::Null:
                return std::move(v);
            case Kind::Bytes:
                if (text_profile()) return CborValue::text(text::base64(v.str));
                if (strict_profile()) {
                    return std::unexpected(Error::cbor(
                        "byte strings are not allowed in canonical objects; carry binary material as base64 text"));
                }
                return std::move(v);
            case Kind::Float:
                return floating(v.f);
            case Kind::Tag:
                return std::unexpected(Error::cbor("tags are not allowed in canonical object"));
            case Kind::Array:
                for (auto& item : v.items) {
                    auto done = run(std::move(item), depth + 1);
                    if (!done) return done;
                    // The element was moved from for the call, so the result must go back into its
                    // slot. Nulls in an array stay, as dropping one would shift the elements after
                    // it.
                    item = std::move(*done);
                }
                return std::move(v);
            case Kind::Map:
                return map(std::move(v), depth);
        }
        return std::move(v);
    }

    CanonicalResult<CborValue> floating(double f) const {
        if (text_profile()) {
            if (std::isnan(f)) return CborValue::text("NaN");
            if (std::isinf(f)) return CborValue::text(f > 0 ? "Infinity" : "-Infinity");
            // `f == 0` also holds for -0.0, so both zeros become the same text.
            return CborValue::text(decimal_text(f == 0 ? 0.0 : f));
        }
        if (strict_profile()) {
            return std::unexpected(Error::cbor(fmt::format("floats are not allowed in canonical objects (got {})",
                                                           decimal_text(f))));
        }
        if (std::isnan(f)) return CborValue::floating(std::bit_cast<double>(CANONICAL_NAN_BITS));
        // Negative zero is folded into 0.0 so that equal numbers have equal bytes; infinities pass
        // unchanged.
        return CborValue::floating(f == 0 ? 0.0 : f);
    }

    CanonicalResult<CborValue> map(CborValue&& v, std::size_t depth) {
        struct Keyed {
            Bytes sort_key;
            CborEntry entry;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(v.entries.size());
        for (auto& entry : v.entries) {
            if (entry.key.kind != Kind::Text) {
                return std::unexpected(
                    Error::cbor(fmt::format("canonical map keys must be text (got {})", diagnostic(entry.key))));
            }
            // The key's encoded bytes, length head included, decide the order, so a shorter key
            // goes first: "b" (61 62) comes before "aa" (62 61 61), unlike plain text order.
            auto sort_key = canonical_cbor::encode_value(entry.key);
            if (!sort_key) return std::unexpected(sort_key.error());
            auto value = run(std::move(entry.value), depth + 1);
            if (!value) return std::unexpected(value.error());
            keyed.push_back({std::move(*sort_key), CborEntry{std::move(entry.key), std::move(*value)}});
        }
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.sort_key < b.sort_key; });
        // Sorting has put equal keys side by side, so comparing neighbours finds every duplicate.
        for (std::size_t i = 1; i < keyed.size(); ++i) {
            if (keyed[i - 1].sort_key == keyed[i].sort_key) {
                return std::unexpected(Error::cbor(
                    fmt::format("duplicate map key in canonical object: {}", diagnostic(keyed[i].entry.key))));
            }
        }
        std::vector<CborEntry> entries;
        entries.reserve(keyed.size());
        for (auto& k : keyed) {
            // Entries whose value is null are left out, so {"a": null} and {} canonicalize alike.
            // This has to follow the duplicate check: a key given twice fails even when one of its
            // values is null.
            if (k.entry.value.kind != Kind::Null) entries.push_back(std::move(k.entry));
        }
        return CborValue::map(std::move(entries));
    }
};

}  // namespace

// Whole numbers lose their trailing ".0", so "3.0" becomes "3" while "2.5" is kept.
std::string decimal_text(double value) {
    std::string text = text::float_text(value);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

// Renders a value on one line for error messages, recursing into tags, arrays and maps.
std::string diagnostic(const CborValue& v) {
    switch (v.kind) {
        case Kind::Integer:
            // A negative integer is held as `arg` = -1 - n, so `arg` 0 prints -1. The sum is done
            // in 128 bits because the largest `arg`, 2^64 - 1, would wrap to 0 in 64.
            return v.negative ? fmt::format("Integer(-{})", static_cast<unsigned __int128>(v.arg) + 1)
                              : fmt::format("Integer({})", v.arg);
        case Kind::Bytes: {
            std::string out = "Bytes([";
            for (std::size_t i = 0; i < v.str.size(); ++i) {
                // Goes through `unsigned char` first so that a byte such as ff prints as 255 and
                // isn't sign-extended where `char` is signed.
                out += fmt::format("{}{}", i ? ", " : "", static_cast<unsigned>(static_cast<unsigned char>(v.str[i])));
            }
            return out + "])";
        }
        case Kind::Float: return fmt::format("Float({})", text::float_text(v.f));
        case Kind::Text: return fmt::format("Text({})", text::escape_quoted(v.str));
        case Kind::Bool: return v.arg ? "Bool(true)" : "Bool(false)";
        case Kind::Null: return "Null";
        case Kind::Tag: return fmt::format("Tag({}, {})", v.arg, v.items.empty() ? "Null" : diagnostic(v.items.front()));
        case Kind::Array: {
            std::string out = "Array([";
            for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? ", " : "") + diagnostic(v.items[i]);
            return out + "])";
        }
        case Kind::Map: {
            std::string out = "Map([";
            for (std::size_t i = 0; i < v.entries.size(); ++i) {
                out += fmt::format("{}({}, {})", i ? ", " : "", diagnostic(v.entries[i].key), diagnostic(v.entries[i].value));
            }
            return out + "])";
        }
    }
    return "Null";
}

std::string Error::diagnostic() const {
    switch (kind) {
        case Kind::Cbor: return fmt::format("Cbor({})", text::escape_quoted(message));
        case Kind::Base64: return fmt::format("Base64({})", text::escape_quoted(message));
        case Kind::InvalidLength: return fmt::format("InvalidLength {{ expected: {}, got: {} }}", expected, got);
    }
    return {};
}

// Only `InvalidLength` builds its wording, from `expected` and `got`; the other kinds show
// `message` bare, without the kind name that `diagnostic` puts around it.
std::string Error::display() const {
    if (kind == Kind::InvalidLength) return fmt::format("invalid length: expected {}, got {}", expected, got);
    return message;
}

CanonicalResult<CborValue> canonicalize(CborValue value, CanonicalProfile profile) {
    return Canonicalizer{profile}.run(std::move(value), 0);
}

// Carries the base encoder's failure over as this library's `Error`, keeping only its display
// text. `Canonicalizer::map` also uses it to build sort keys.
CanonicalResult<Bytes> encode_value(const CborValue& value) {
    auto bytes = schema_base::encode_value(value);
    if (!bytes) return std::unexpected(Error::cbor(bytes.error().display()));
    return std::move(*bytes);
}

}  // namespace morvane::canonical_cbor
