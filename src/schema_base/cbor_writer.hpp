#pragma once
// CBOR writer of the record schema: shortest heads, definite lengths only, floats in
// their shortest lossless width. It appends to one growing byte buffer.
//
// Writing into memory does not fail, but a value can still be unwritable: a text that
// is not UTF-8, or nesting deeper than any reader accepts. The writer then records the
// first such failure and `to_cbor` returns it instead of bytes that cannot be read back.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema_base/codec_error.hpp"

namespace morvane::schema_base {

using Bytes = std::vector<std::uint8_t>;

// The two encodings every writer of this schema shares: a head in its shortest form,
// and a float in its shortest lossless width (every NaN as f9 7e 00). Each writes at
// most 9 bytes at `out` and returns how many.
std::size_t encode_long_head(std::uint8_t major, std::uint64_t arg, std::uint8_t* out);
inline std::size_t encode_head(std::uint8_t major, std::uint64_t arg, std::uint8_t* out) {
    if (arg >= 24) return encode_long_head(major, arg, out);
    *out = static_cast<std::uint8_t>((major << 5) | arg);
    return 1;
}
std::size_t encode_float64(double v, std::uint8_t* out);

inline void append_head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
    if (arg < 24) {
        out.push_back(static_cast<std::uint8_t>((major << 5) | arg));
        return;
    }
    std::uint8_t b[9];
    out.insert(out.end(), b, b + encode_long_head(major, arg, b));
}
inline void append_float64(Bytes& out, double v) {
    std::uint8_t b[9];
    out.insert(out.end(), b, b + encode_float64(v, b));
}

// Deepest nesting of maps, arrays and tags that a reader accepts (its budget is 128).
inline constexpr std::uint32_t MAX_NESTING = 127;

class CborWriter {
public:
    CborWriter() { out_.reserve(256); }

    void head(std::uint8_t major, std::uint64_t arg) { append_head(out_, major, arg); }
    void unsigned_int(std::uint64_t v) { head(0, v); }
    void signed_int(std::int64_t v) {
        if (v >= 0) head(0, static_cast<std::uint64_t>(v));
        else head(1, static_cast<std::uint64_t>(-1 - v));
    }
    void boolean(bool v) { out_.push_back(v ? 0xf5 : 0xf4); }
    void null() { out_.push_back(0xf6); }
    void float64(double v) { append_float64(out_, v); }
    // A text string; fails the writer when `utf8` is not valid UTF-8.
    void text(std::string_view utf8);
    // A text known to be valid UTF-8 (field and variant names).
    void trusted_text(std::string_view utf8) {
        head(3, utf8.size());
        raw(utf8.data(), utf8.size());
    }
    void byte_string(std::span<const std::uint8_t> bytes) {
        head(2, bytes.size());
        raw(bytes.data(), bytes.size());
    }
    // A byte vector as an array of small unsigned integers.
    void byte_array(std::span<const std::uint8_t> bytes);
    void array_head(std::uint64_t n) { head(4, n); }
    void map_head(std::uint64_t n) { head(5, n); }

    // Nesting bookkeeping around every map and array written. A level past the limit
    // records the failure and returns false: the caller then writes nothing below it
    // (and does not leave), so a value far deeper than any reader accepts is refused
    // without recursing through all of it.
    bool enter() {
        if (depth_ >= MAX_NESTING) {
            fail(CodecErrorKind::TooDeep);
            return false;
        }
        ++depth_;
        return true;
    }
    void leave() { --depth_; }

    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }

    void fail(CodecErrorKind kind) {
        if (!error_) error_ = CodecError{kind, 0, {}};
    }
    void fail_message(std::string message) {
        if (!error_) error_ = CodecError{CodecErrorKind::RecordMismatch, 0, std::move(message)};
    }
    bool failed() const { return error_.has_value(); }
    const CodecError& error() const { return *error_; }

    const Bytes& bytes() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
    std::uint32_t depth_ = 0;
    std::optional<CodecError> error_;
};

}  // namespace morvane::schema_base
