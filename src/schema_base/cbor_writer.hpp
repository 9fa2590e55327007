#pragma once
// CBOR writer of the record schema: shortest heads, definite lengths only, floats in
// their shortest lossless width. It appends to one growing byte buffer: its own, or the
// thread's kept buffer (KeptCborWriter) when a large value is handed back as a copy.
//
// Writing into memory does not fail, but a value can still be unwritable: a text that
// is not UTF-8, or nesting deeper than any reader accepts. The writer then records the
// first such failure and `to_cbor` returns it instead of bytes that cannot be read back.

#include <atomic>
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
    // Writes into `buffer`'s storage; what it held is dropped.
    explicit CborWriter(Bytes buffer) : out_(std::move(buffer)) { out_.clear(); }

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

protected:
    Bytes out_;

private:
    std::uint32_t depth_ = 0;
    std::optional<CodecError> error_;
};

// ------------------------------------------------------------------- the kept buffer
//
// A writer that builds a value whole and returns it as a fresh byte vector writes a
// large value into a buffer kept per thread and hands back one exact-size copy: one
// allocation and one copy, where a buffer grown from nothing would move its bytes at
// every doubling and, with glibc handing the freed memory back, fault every page in
// again on the next value. A small value (up to KEPT_BUFFER_FROM bytes) is written as
// before in a buffer of its own, which it needs no copy to leave.
//
// What the buffer keeps: after each value it holds no more than the largest value among
// the thread's last 64 to 128 values (windows of 64, small ones counted; a larger buffer
// is replaced by one of that size), never less than KEPT_BUFFER_FLOOR and never more than
// KEPT_BUFFER_CAP. A value larger than the cap is handed out in the buffer it was written
// in, which is not kept.

inline constexpr std::size_t KEPT_BUFFER_FROM = 256;
inline constexpr std::size_t KEPT_BUFFER_FLOOR = 4096;
inline constexpr std::size_t KEPT_BUFFER_CAP = std::size_t{16} << 20;
inline constexpr std::uint32_t KEPT_BUFFER_WINDOW = 64;

// This thread's kept buffer, empty; the thread keeps nothing until it is given back
// (a writer nested in another one borrows an empty buffer).
Bytes borrow_kept_buffer();
// Gives `buffer` back after a value of `written` bytes went through it; it is kept,
// replaced by a smaller one or dropped as said above.
void keep_buffer(Bytes&& buffer, std::size_t written) noexcept;
// Counts a value written in a buffer of its own in the windows.
void note_own_write() noexcept;
// The bytes `[0, written)` of a borrowed buffer as a fresh vector: an exact-size copy, or
// past the cap the buffer itself (moved out; it then gives back nothing).
Bytes hand_out(Bytes& buffer, std::size_t written);
// How much this thread keeps now (capacity in bytes), for tests and diagnostics.
std::size_t kept_buffer_capacity() noexcept;

// Borrows the kept buffer for as long as it lives.
class KeptBuffer {
public:
    KeptBuffer() : bytes(borrow_kept_buffer()) {}
    ~KeptBuffer() { keep_buffer(std::move(bytes), bytes.size()); }
    KeptBuffer(const KeptBuffer&) = delete;
    KeptBuffer& operator=(const KeptBuffer&) = delete;

    Bytes bytes;
};

// The CBOR writer of `to_cbor` and its kin. A value goes through the kept buffer when the
// last value of its kind (`large_kind`, one flag per kind, shared by the threads) came
// out larger than KEPT_BUFFER_FROM, else in a buffer of its own.
class KeptCborWriter : public CborWriter {
public:
    explicit KeptCborWriter(std::atomic<bool>& large_kind)
        : KeptCborWriter(large_kind, large_kind.load(std::memory_order_relaxed)) {}
    ~KeptCborWriter() {
        if (kept_) keep_buffer(std::move(out_), out_.size());
        else note_own_write();
    }
    KeptCborWriter(const KeptCborWriter&) = delete;
    KeptCborWriter& operator=(const KeptCborWriter&) = delete;

    // The bytes written as a fresh vector, or the first failure.
    CodecResult<Bytes> finish() {
        const bool large = out_.size() > KEPT_BUFFER_FROM;
        if (large != kept_) large_kind_.store(large, std::memory_order_relaxed);
        if (failed()) return std::unexpected(error());
        if (!kept_) return take();
        return hand_out(out_, out_.size());
    }

private:
    KeptCborWriter(std::atomic<bool>& large_kind, bool kept)
        : CborWriter(kept ? borrow_kept_buffer() : own_buffer()), large_kind_(large_kind), kept_(kept) {}
    static Bytes own_buffer() {
        Bytes b;
        b.reserve(KEPT_BUFFER_FROM);
        return b;
    }

    std::atomic<bool>& large_kind_;
    bool kept_;
};

}  // namespace morvane::schema_base
