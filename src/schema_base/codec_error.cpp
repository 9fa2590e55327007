/*
 * Turns a CodecError into readable text, a fixed phrase per kind plus the offset where one is
 * known, and wraps it with the caller's context as an ErrorInfo.
 */
#include "schema_base/codec_error.hpp"

#include <fmt/format.h>

namespace morvane::schema_base {

std::string_view kind_text(CodecErrorKind kind) {
    switch (kind) {
        // display() returns the error's own message for this kind before it would ask for a
        // phrase.
        case CodecErrorKind::RecordMismatch: return "";
        case CodecErrorKind::TruncatedValue: return "EOF while parsing a value";
        case CodecErrorKind::TruncatedArray: return "EOF while parsing an array";
        case CodecErrorKind::TruncatedMap: return "EOF while parsing a map";
        case CodecErrorKind::LengthOverflow: return "length out of range";
        case CodecErrorKind::BadUtf8: return "invalid UTF-8";
        case CodecErrorKind::ReservedCode: return "unassigned type";
        case CodecErrorKind::MisplacedBreak: return "unexpected code";
        case CodecErrorKind::ExtraBytes: return "trailing data";
        case CodecErrorKind::ShortVariantArray: return "array too short";
        case CodecErrorKind::LongVariantArray: return "array too long";
        case CodecErrorKind::TooDeep: return "recursion limit exceeded";
    }
    return "";
}

std::string CodecError::display() const {
    if (kind == CodecErrorKind::RecordMismatch) return message;
    // Offset 0 counts as no position, which is what CborWriter records: its bad text reads
    // "invalid UTF-8", while offset 12 gives "invalid UTF-8 at offset 12".
    if (offset == 0) return std::string(kind_text(kind));
    return fmt::format("{} at offset {}", kind_text(kind), offset);
}

ErrorInfo to_error_info(const CodecError& e, std::string context) {
    return schema_error::context_error(e.display(), std::move(context));
}

}  // namespace morvane::schema_base
