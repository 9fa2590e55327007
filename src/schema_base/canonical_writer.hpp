#pragma once
// Writer of canonical CBOR straight from typed values (see record_codec.hpp for the
// engine that drives it): shortest heads, definite lengths, map entries in the order of
// their encoded keys, no null map entry, negative zero written as zero and every NaN
// alike. The bytes go through a fixed buffer to a sink (a hasher or a byte vector), so
// nothing is built whole unless the sink builds it.
//
// The writer declines rather than reports: a text that is not UTF-8, nesting deeper
// than the record writer allows, a value with nothing to write. The caller then takes
// the slower route through the record's own bytes, which names the failure exactly.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "schema_base/cbor_writer.hpp"
#include "schema_base/utf8.hpp"

namespace morvane::schema_base {

class CanonicalWriter {
public:
    using Sink = void (*)(void* context, std::span<const std::uint8_t> bytes);

    CanonicalWriter(Sink sink, void* context) : sink_(sink), context_(context) {}
    CanonicalWriter(const CanonicalWriter&) = delete;
    CanonicalWriter& operator=(const CanonicalWriter&) = delete;

    void head(std::uint8_t major, std::uint64_t arg) {
        room(9);
        used_ += encode_head(major, arg, buf_.data() + used_);
    }
    void byte(std::uint8_t b) {
        room(1);
        buf_[used_++] = b;
    }
    void raw(const void* p, std::size_t n) {
        if (n == 0) return;  // `p` may be null
        if (n <= 16 && n <= buf_.size() - used_) {
            small_copy(buf_.data() + used_, static_cast<const std::uint8_t*>(p), n);
            used_ += n;
            return;
        }
        if (n > buf_.size() - used_) {
            flush();
            if (n >= buf_.size()) {
                sink_(context_, {static_cast<const std::uint8_t*>(p), n});
                return;
            }
        }
        std::memcpy(buf_.data() + used_, p, n);
        used_ += n;
    }
    void unsigned_int(std::uint64_t v) { head(0, v); }
    void signed_int(std::int64_t v) {
        if (v >= 0) head(0, static_cast<std::uint64_t>(v));
        else head(1, static_cast<std::uint64_t>(-1 - v));
    }
    void boolean(bool v) { byte(v ? 0xf5 : 0xf4); }
    void null() { byte(0xf6); }
    // Negative zero as zero; every NaN is encoded alike anyway.
    void float64(double v) {
        room(9);
        used_ += encode_float64(v == 0 ? 0.0 : v, buf_.data() + used_);
    }
    // A text string; declines when `utf8` is not valid UTF-8.
    void text(std::string_view utf8) {
        if (!all_ascii(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size())) check_utf8(utf8);
        trusted_text(utf8);
    }
    // A text known to be valid UTF-8 (field and variant names).
    void trusted_text(std::string_view utf8) {
        head(3, utf8.size());
        raw(utf8.data(), utf8.size());
    }
    // A text of N < 24 bytes known to be valid UTF-8: one head byte, the size known here.
    template <std::size_t N>
    void short_trusted_text(const char* utf8) {
        static_assert(N < 24);
        room(N + 1);
        buf_[used_] = static_cast<std::uint8_t>(0x60 | N);
        std::memcpy(buf_.data() + used_ + 1, utf8, N);
        used_ += N + 1;
    }
    void byte_string(std::span<const std::uint8_t> bytes) {
        head(2, bytes.size());
        raw(bytes.data(), bytes.size());
    }
    // A byte vector as an array of small unsigned integers.
    void byte_array(std::span<const std::uint8_t> bytes);

    // Nesting bookkeeping around every map and array, as the record writer keeps it.
    void enter() {
        if (++depth_ > MAX_NESTING) decline();
    }
    void leave() { --depth_; }

    void decline() { declined_ = true; }
    bool declined() const { return declined_; }

    // Hands the buffered bytes to the sink; call once after the value.
    void flush() {
        if (used_ != 0) sink_(context_, {buf_.data(), used_});
        used_ = 0;
    }

    // The bytes written since the last flush. A value that never filled the buffer is
    // all here before the final flush, for a caller that takes it whole.
    std::span<const std::uint8_t> pending() const { return {buf_.data(), used_}; }

private:
    void room(std::size_t n) {
        if (n > buf_.size() - used_) flush();
    }
    template <class W>
    static W load(const void* p) {
        W w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    // Copies 1 to 16 bytes with two overlapping loads and stores of a fixed width.
    static void small_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
        if (n >= 8) {
            const auto a = load<std::uint64_t>(from), b = load<std::uint64_t>(from + n - 8);
            std::memcpy(to, &a, 8);
            std::memcpy(to + n - 8, &b, 8);
        } else if (n >= 4) {
            const auto a = load<std::uint32_t>(from), b = load<std::uint32_t>(from + n - 4);
            std::memcpy(to, &a, 4);
            std::memcpy(to + n - 4, &b, 4);
        } else {
            const std::uint8_t a = from[0], b = from[n / 2], c = from[n - 1];
            to[0] = a;
            to[n / 2] = b;
            to[n - 1] = c;
        }
    }
    void check_utf8(std::string_view utf8);

    Sink sink_;
    void* context_;
    std::size_t used_ = 0;
    std::uint32_t depth_ = 0;
    bool declined_ = false;
    std::array<std::uint8_t, 16384> buf_;
};

// Whether text key `a` sorts before `b` by their encodings: shorter first, then bytewise.
constexpr bool key_before(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace morvane::schema_base
