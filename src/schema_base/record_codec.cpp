/*
 * Supplies the parts of the record engine that need no template: writing one character as text,
 * wording read failures and parsing decimal enum codes. Both character writers share one UTF-8
 * encoder and differ in how they reject a value past U+10FFFF. The unknown-name helpers record
 * their message in the reader, and the templates that call them then return a negative index.
 */
#include "schema_base/record_codec.hpp"

namespace morvane::schema_base {

namespace {

// The UTF-8 bytes of `c` in `buf`, and their count. Surrogates come out as the three
// bytes that no UTF-8 check accepts; values past U+10FFFF as nothing (count 0).
std::size_t encode_char(char32_t c, char (&buf)[4]) {
    if (c < 0x80) {
        buf[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        buf[0] = static_cast<char>(0xc0 | (c >> 6));
        buf[1] = static_cast<char>(0x80 | (c & 0x3f));
        return 2;
    }
    // U+20AC splits into 2, 0x02 and 0x2c here, giving the bytes e2 82 ac.
    if (c < 0x10000) {
        buf[0] = static_cast<char>(0xe0 | (c >> 12));
        buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        buf[2] = static_cast<char>(0x80 | (c & 0x3f));
        return 3;
    }
    if (c > 0x10ffff) return 0;
    buf[0] = static_cast<char>(0xf0 | ((c >> 18) & 0x07));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    buf[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
}

}  // namespace

void write_char(CborWriter& w, char32_t c) {
    char buf[4];
    const std::size_t n = encode_char(c, buf);
    // Surrogates and values past U+10FFFF are no characters: text() refuses them.
    if (c > 0x10ffff) w.fail(CodecErrorKind::BadUtf8);
    w.text(std::string_view(buf, n));
}

void write_char(CanonicalWriter& w, char32_t c) {
    char buf[4];
    const std::size_t n = encode_char(c, buf);
    // The canonical writer carries on after declining, so the empty text written next lands in
    // bytes that go unused.
    if (c > 0x10ffff) w.decline();
    w.text(std::string_view(buf, n));
}

namespace detail {

std::string record_expected(std::string_view owner, std::string_view name) {
    if (owner.empty()) return fmt::format("struct {}", name);
    return fmt::format("struct variant {}::{}", owner, name);
}

namespace {
std::string key_text(const Item& key) {
    // A byte-string key need not be valid UTF-8, so it is converted before it enters the message.
    return key.kind == ItemKind::Bytes ? text::from_utf8_lossy(key.str) : std::string(key.str);
}
}  // namespace

bool unknown_field(CborReader& r, const Item& key, std::span<const std::string_view> listed) {
    if (listed.empty()) return r.fail_message(fmt::format("unknown field `{}`, there are no fields", key_text(key)));
    return r.fail_message(fmt::format("unknown field `{}`, expected {}", key_text(key), name_list(listed)));
}

bool unknown_variant(CborReader& r, const Item& id, std::span<const std::string_view> listed) {
    if (listed.empty()) return r.fail_message(fmt::format("unknown variant `{}`, there are no variants", key_text(id)));
    return r.fail_message(fmt::format("unknown variant `{}`, expected {}", key_text(id), name_list(listed)));
}

// Needs at least one digit after the optional sign; `code` is left untouched on failure.
bool parse_code(std::string_view text, std::int32_t& code) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Stopping here keeps `v` from overflowing however long the text is. 2147483648 itself
        // must pass, because "-2147483648" is the lowest code; without the minus, the range check
        // below refuses it.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return false;
    code = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace detail
}  // namespace morvane::schema_base
