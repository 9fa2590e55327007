#pragma once
// One CBOR item read and written again in one pass, every map's entries put in the order
// of their encoded keys: tags dropped, undefined as null, definite lengths, shortest
// heads. Entries are written where they stand and moved only when a map needs it, so a
// map already in order costs no copy.
//
// Its two users differ in a policy: the pipeline stage reader's sorted form (keys of
// every kind, the last of a repeated key kept, null entries kept, byte strings and
// floats as they are) and the canonical form (text keys only, a repeated key declined,
// null entries left out, byte strings and floats as the canonical profile wants them).

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "schema_base/cbor_reader.hpp"
#include "schema_base/cbor_writer.hpp"

namespace morvane::schema_base {

// The transcoder's output: a byte buffer written through a cursor, grown by doubling.
class TranscodeOutput {
public:
    // Appends to `buffer`'s bytes, writing into its spare capacity first. The capacity is
    // taken into use at the first growth, after reserve(): a large kept buffer is not
    // cleared whole for a small item.
    explicit TranscodeOutput(Bytes buffer = {}) : size_(buffer.size()), buf_(std::move(buffer)) {}

    void reserve(std::size_t n) {
        if (n > buf_.size()) buf_.resize(n);
    }
    std::uint8_t* grow(std::size_t n) {
        if (n > buf_.size() - size_) buf_.resize(std::max(std::max(2 * buf_.size(), size_ + n), buf_.capacity()));
        std::uint8_t* p = buf_.data() + size_;
        size_ += n;
        return p;
    }
    void byte(std::uint8_t b) { *grow(1) = b; }
    void bytes(const void* p, std::size_t n) {
        if (n != 0) std::memcpy(grow(n), p, n);
    }
    void head(std::uint8_t major, std::uint64_t arg) {
        if (arg < 24) return byte(static_cast<std::uint8_t>((major << 5) | arg));
        std::uint8_t b[9];
        bytes(b, encode_long_head(major, arg, b));
    }
    void float64(double v) {
        std::uint8_t b[9];
        bytes(b, encode_float64(v, b));
    }
    void text(std::string_view s) {
        head(3, s.size());
        bytes(s.data(), s.size());
    }

    std::size_t size() const { return size_; }
    std::uint8_t* at(std::size_t offset) { return buf_.data() + offset; }
    void truncate(std::size_t size) { size_ = size; }
    // Moves `[at, size)` right by `n` bytes and returns the freed gap.
    std::uint8_t* open_gap(std::size_t at, std::size_t n) {
        const std::size_t tail = size_ - at;
        grow(n);
        std::memmove(buf_.data() + at + n, buf_.data() + at, tail);
        return buf_.data() + at;
    }
    Bytes take() {
        buf_.resize(size_);
        return std::move(buf_);
    }

private:
    std::size_t size_;
    Bytes buf_;
};

struct TranscodePolicy {
    // Keys of every kind; otherwise a key that is not a text declines.
    bool any_keys = true;
    // A key met twice keeps the entry read last; otherwise it declines. Keys are equal
    // when their encodings are, and float keys when their values or bits are.
    bool last_repeat_wins = true;
    // Entries whose value is null are left out (after the repeat check, which counts them).
    bool drop_null_entries = false;
    // How a byte string and a float are written; false declines. Left empty, a byte
    // string is written as it is and a float in its shortest lossless width.
    bool (*byte_string)(TranscodeOutput& out, std::string_view bytes, const void* context) = nullptr;
    bool (*floating)(TranscodeOutput& out, double value, const void* context) = nullptr;
    const void* context = nullptr;
};

// Reads one item from `r` (its depth budget, its errors and positions) and appends its
// sorted form to `out`. False when the reader fails (it holds the error) or the policy
// declines (it holds none); `out` then holds a partial item.
bool transcode_sorted(CborReader& r, const TranscodePolicy& policy, TranscodeOutput& out);

}  // namespace morvane::schema_base
