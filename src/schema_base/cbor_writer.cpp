#include "schema_base/cbor_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "schema_base/utf8.hpp"

namespace morvane::schema_base {
namespace {

// The half-precision bits of `f` when it is exactly representable as a half.
std::optional<std::uint16_t> exact_half(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const std::int32_t exp = static_cast<std::int32_t>((bits >> 23) & 0xff);
    const std::uint32_t mant = bits & 0x7fffff;
    if (exp == 0 && mant == 0) return sign;  // signed zero
    if (exp == 0) return std::nullopt;       // float subnormals are far below half range
    const std::int32_t e = exp - 127;
    if (e >= -14 && e <= 15) {
        if (mant & 0x1fff) return std::nullopt;
        return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
    }
    if (e >= -24 && e < -14) {
        // Half subnormal: value = m * 2^-24 with m = significand * 2^(e+1).
        const std::uint32_t significand = mant | 0x800000;
        const std::int32_t shift = -(e + 1);
        if (significand & ((1u << shift) - 1)) return std::nullopt;
        return static_cast<std::uint16_t>(sign | (significand >> shift));
    }
    return std::nullopt;
}

}  // namespace

std::size_t encode_long_head(std::uint8_t major, std::uint64_t arg, std::uint8_t* out) {
    // 1, 2, 4 or 8 argument bytes (arg >= 24), big-endian, after the initial byte.
    const int width = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffffULL ? 4 : 8;
    const std::uint8_t info = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
    out[0] = static_cast<std::uint8_t>((major << 5) | info);
    for (int i = 0; i < width; ++i) out[1 + i] = static_cast<std::uint8_t>(arg >> (8 * (width - 1 - i)));
    return 1 + static_cast<std::size_t>(width);
}

std::size_t encode_float64(double v, std::uint8_t* out) {
    if (std::isnan(v)) {
        out[0] = 0xf9;
        out[1] = 0x7e;
        out[2] = 0x00;
        return 3;
    }
    const float f = static_cast<float>(v);
    if (std::isinf(v) || static_cast<double>(f) == v) {
        if (const auto half = exact_half(f); half || std::isinf(f)) {
            const std::uint16_t h = std::isinf(f) ? (f > 0 ? 0x7c00 : 0xfc00) : *half;
            out[0] = 0xf9;
            out[1] = static_cast<std::uint8_t>(h >> 8);
            out[2] = static_cast<std::uint8_t>(h);
            return 3;
        }
        const auto bits = std::bit_cast<std::uint32_t>(f);
        out[0] = 0xfa;
        for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
        return 5;
    }
    const auto bits = std::bit_cast<std::uint64_t>(v);
    out[0] = 0xfb;
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return 9;
}

void CborWriter::text(std::string_view utf8) {
    if (valid_utf8_prefix(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()) != utf8.size()) {
        fail(CodecErrorKind::BadUtf8);
    }
    trusted_text(utf8);
}

void CborWriter::byte_array(std::span<const std::uint8_t> bytes) {
    head(4, bytes.size());
    // Two bytes for an element from 24 up, one below. Grown by exactly that, so that a
    // kept buffer sized for the whole value is never outgrown by a worst-case guess.
    std::size_t large = 0;
    for (const std::uint8_t b : bytes) large += b >= 24 ? 1 : 0;
    const std::size_t start = out_.size();
    out_.resize(start + bytes.size() + large);
    std::uint8_t* p = out_.data() + start;
    for (const std::uint8_t b : bytes) {
        if (b >= 24) *p++ = 0x18;
        *p++ = b;
    }
}

}  // namespace morvane::schema_base

namespace morvane::schema_base {
namespace {

struct Kept {
    Bytes buffer;
    std::size_t window_peak = 0;    // the largest value written in this window
    std::size_t previous_peak = 0;  // ... and in the one before
    std::uint32_t writes = 0;       // values written in this window
};

thread_local Kept kept;

}  // namespace

Bytes borrow_kept_buffer() {
    Bytes buffer = std::move(kept.buffer);
    buffer.clear();
    if (buffer.capacity() == 0) buffer.reserve(KEPT_BUFFER_FLOOR);
    return buffer;
}

namespace {

// Counts a value of `written` bytes in the windows, and replaces `buffer` by a smaller
// one when it holds more than they allow: grown past the largest recent value (growth
// doubles), or that value has left the windows. The new one's pages are touched when used.
void count_and_fit(Kept& k, Bytes& buffer, std::size_t written) noexcept {
    if (written > k.window_peak) k.window_peak = written;
    if (++k.writes == KEPT_BUFFER_WINDOW) {
        k.previous_peak = k.window_peak;
        k.window_peak = 0;
        k.writes = 0;
    }
    const std::size_t capacity = buffer.capacity();
    if (capacity <= KEPT_BUFFER_FLOOR || capacity <= k.window_peak || capacity <= k.previous_peak) return;
    const std::size_t limit =
        std::min(KEPT_BUFFER_CAP, std::max(KEPT_BUFFER_FLOOR, std::max(k.window_peak, k.previous_peak)));
    Bytes smaller;
    try {
        smaller.reserve(limit);
    } catch (...) {
        // Nothing kept; the next writer starts a buffer of its own.
    }
    buffer = std::move(smaller);
}

}  // namespace

void keep_buffer(Bytes&& buffer, std::size_t written) noexcept {
    Kept& k = kept;
    count_and_fit(k, buffer, written);
    // A buffer given back by a writer nested in this one is replaced.
    k.buffer = std::move(buffer);
}

void note_own_write() noexcept {
    // A buffer at the floor has nothing to give up: the windows need no count then.
    Kept& k = kept;
    if (k.buffer.capacity() > KEPT_BUFFER_FLOOR) count_and_fit(k, k.buffer, 0);
}

Bytes hand_out(Bytes& buffer, std::size_t written) {
    if (written > KEPT_BUFFER_CAP) {
        buffer.resize(written);
        return std::move(buffer);
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written));
}

std::size_t kept_buffer_capacity() noexcept { return kept.buffer.capacity(); }

}  // namespace morvane::schema_base
