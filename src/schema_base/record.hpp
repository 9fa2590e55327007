#pragma once
// Entry points of the record codec, and the one-line declaration a record's header needs.
//
// A record type is a plain struct (a union: a struct deriving from std::variant; a
// text-coded enum: an enum class) declared once in its header and described once in its
// .cpp. Only the .cpp includes the engine ("schema_base/record_codec.hpp"), so the
// templates that derive the writer and reader are instantiated once per record.
//
//   // token.hpp
//   struct Token {
//       std::string symbol;
//       std::int32_t decimals = 0;
//       std::optional<std::string> note;
//       bool operator==(const Token&) const = default;
//   };
//   MORVANE_CBOR_DECLARE(Token);             // in Token's own namespace
//
//   // token.cpp — see record_codec.hpp for every option
//   MORVANE_CBOR_DEFINE(Token, record<Token>("Token",
//       field("symbol", &Token::symbol),
//       field("decimals", &Token::decimals),
//       field("note", &Token::note).skip_if_none()));
//
//   // anywhere
//   CodecResult<Bytes> bytes = to_cbor(token);
//   CodecResult<Token> back = from_cbor<Token>(*bytes);
//
// Both entry points return errors as values; nothing throws out of them.

#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "schema_base/box.hpp"
#include "schema_base/cbor_reader.hpp"
#include "schema_base/cbor_writer.hpp"
#include "schema_base/codec_error.hpp"

namespace morvane::schema_base {
class CanonicalWriter;  // schema_base/canonical_writer.hpp
}  // namespace morvane::schema_base

// Declares the writers (its CBOR and its canonical form) and the reader of `Type` (a
// record, union or text-coded enum). Put it in the namespace of `Type`, after its definition.
#define MORVANE_CBOR_DECLARE(Type)                                                             \
    void cbor_write(::morvane::schema_base::CborWriter& writer, const Type& value);               \
    void cbor_write_canonical(::morvane::schema_base::CanonicalWriter& writer, const Type& value); \
    bool cbor_read(::morvane::schema_base::CborReader& reader, Type& value)

namespace morvane::schema_base {

// The bytes of one record as one CBOR item. A large one is written in the thread's kept
// buffer and handed back as an exact-size copy (cbor_writer.hpp).
template <class T>
CodecResult<Bytes> to_cbor(const T& value) noexcept {
    static constinit std::atomic<bool> large_kind{false};
    try {
        KeptCborWriter writer(large_kind);
        cbor_write(writer, value);
        return writer.finish();
    } catch (const std::bad_alloc&) {
        return std::unexpected(CodecError{CodecErrorKind::RecordMismatch, 0, "out of memory"});
    }
}

// One record read from the whole input; a byte left over fails with "trailing data".
// `Reading::Reference` reads it the plain way, for holding the fast way to it.
template <class T>
CodecResult<T> from_cbor(std::span<const std::uint8_t> input, Reading reading = Reading::Fast) noexcept {
    try {
        CborReader reader(input, reading);
        T value{};
        if (!cbor_read(reader, value) || !reader.finish()) return std::unexpected(reader.take_error());
        return value;
    } catch (const std::bad_alloc&) {
        return std::unexpected(CodecError{CodecErrorKind::RecordMismatch, 0, "out of memory"});
    }
}

}  // namespace morvane::schema_base
