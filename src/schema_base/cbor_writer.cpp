#include "schema_base/cbor_writer.hpp"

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

void append_long_head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
    // 1, 2, 4 or 8 argument bytes (arg >= 24), big-endian, after the initial byte.
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    const int width = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffffULL ? 4 : 8;
    const std::uint8_t info = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
    const std::size_t at = out.size();
    out.resize(at + 1 + static_cast<std::size_t>(width));
    std::uint8_t* p = out.data() + at;
    *p++ = static_cast<std::uint8_t>(m | info);
    for (int i = width - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(arg >> (8 * i));
}

void append_float64(Bytes& out, double v) {
    if (std::isnan(v)) {
        const std::uint8_t b[3] = {0xf9, 0x7e, 0x00};
        out.insert(out.end(), b, b + 3);
        return;
    }
    const float f = static_cast<float>(v);
    if (std::isinf(v) || static_cast<double>(f) == v) {
        if (const auto half = exact_half(f); half || std::isinf(f)) {
            const std::uint16_t h = std::isinf(f) ? (f > 0 ? 0x7c00 : 0xfc00) : *half;
            const std::uint8_t b[3] = {0xf9, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
            out.insert(out.end(), b, b + 3);
            return;
        }
        const auto bits = std::bit_cast<std::uint32_t>(f);
        std::uint8_t b[5] = {0xfa};
        for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
        out.insert(out.end(), b, b + 5);
        return;
    }
    const auto bits = std::bit_cast<std::uint64_t>(v);
    std::uint8_t b[9] = {0xfb};
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    out.insert(out.end(), b, b + 9);
}

void CborWriter::text(std::string_view utf8) {
    if (valid_utf8_prefix(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()) != utf8.size()) {
        fail(CodecErrorKind::BadUtf8);
    }
    trusted_text(utf8);
}

void CborWriter::byte_array(std::span<const std::uint8_t> bytes) {
    head(4, bytes.size());
    // Worst case two bytes per element; write straight into the grown buffer.
    const std::size_t start = out_.size();
    out_.resize(start + 2 * bytes.size());
    std::uint8_t* p = out_.data() + start;
    for (const std::uint8_t b : bytes) {
        if (b >= 24) *p++ = 0x18;
        *p++ = b;
    }
    out_.resize(static_cast<std::size_t>(p - out_.data()));
}

}  // namespace morvane::schema_base
