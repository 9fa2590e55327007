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
