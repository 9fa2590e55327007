#pragma once
// The error every CBOR writer and reader of the record schema reports, as a value.
//
// A reader error is either a syntax error of the CBOR layer (a kind with the input
// offset at which it was found) or a record-level message (kind RecordMismatch,
// offset 0). The display text is the message alone when the offset is 0, otherwise
// "{} at offset {}".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "schema_error/error_info.hpp"

namespace morvane::schema_base {

enum class CodecErrorKind : std::uint8_t {
    RecordMismatch,     // the message
    TruncatedValue,     // "EOF while parsing a value"
    TruncatedArray,     // "EOF while parsing an array"
    TruncatedMap,       // "EOF while parsing a map"
    LengthOverflow,     // "length out of range"
    BadUtf8,            // "invalid UTF-8"
    ReservedCode,       // "unassigned type"
    MisplacedBreak,     // "unexpected code"
    ExtraBytes,         // "trailing data"
    ShortVariantArray,  // "array too short"
    LongVariantArray,   // "array too long"
    TooDeep,            // "recursion limit exceeded"
};

// The fixed text of a kind; empty for RecordMismatch.
std::string_view kind_text(CodecErrorKind kind);

struct CodecError {
    CodecErrorKind kind = CodecErrorKind::RecordMismatch;
    std::uint64_t offset = 0;
    std::string message;  // RecordMismatch only

    std::string display() const;
    bool operator==(const CodecError&) const = default;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// Lets schema_error::with_context wrap a codec failure.
inline std::string describe(const CodecError& e) { return e.display(); }

// The codec failure as the system's error record, with a lower-case context text.
ErrorInfo to_error_info(const CodecError& e, std::string context);

}  // namespace morvane::schema_base
