/*
 * Helpers for text that may not be well-formed UTF-8: checking, replacing, counting, cutting and
 * escaping, plus base64, number and time texts. The counting, cutting and replacing functions step
 * through their input with utf8_sequence, so they agree on where a character ends and treat one
 * ill-formed run as one character. An excerpt names the length of its source in a suffix, which
 * whole_of reads back so that a second cut still names the first length. No state is kept between
 * calls.
 */
#include "text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace morvane::text {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `bad_len` set to the
// length of the maximal ill-formed prefix to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The caller must pass `i` below s.size(), as this read does not check it.
    const unsigned char b0 = byte(i);
    bad_len = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // After 0xE0, a second byte below 0xA0 would be an overlong form; after 0xED, one above
        // 0x9F would encode a surrogate (U+D800 to U+DFFF).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // After 0xF0, a second byte below 0x90 would be overlong; after 0xF4, one above 0x8F would
        // pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte or a lead byte that no valid text holds: bad_len stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            // The text ends inside the sequence. E2 82 at the end gives 2, so both bytes become
            // one replacement.
            bad_len = k;
            return 0;
        }
        const unsigned char b = byte(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The byte that does not fit is left out of the run, since it may start a character:
            // in E2 41 the run is 1 byte and the `A` is read next.
            bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

// Needs the nonzero length utf8_sequence gave for `i`, and checks nothing itself. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// The characters that change how the text around them is laid out without being seen:
// the line and paragraph separators, and the marks, embeddings, overrides and isolates
// of bidirectional text (a U+202E turns what follows it around on the screen).
bool is_layout_control(std::uint32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

// The offset is where the ill-formed sequence starts, not the byte that breaks it: 61 E2 41 gives
// 1.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

std::string quoted_char_at(std::string_view bytes, std::size_t i) {
    if (i >= bytes.size()) return escape_quoted("");
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    return escape_quoted(bytes.substr(i, n == 0 ? bad : n));
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) {
            // U+FFFD takes three bytes, so the result can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// An ill-formed run counts as one character and is copied unchanged, so the result is valid UTF-8
// only if the kept part was.
std::string truncate_chars(std::string_view utf8, std::size_t max_chars) {
    std::size_t i = 0, chars = 0, bad = 0;
    while (i < utf8.size() && chars < max_chars) {
        const std::size_t n = utf8_sequence(utf8, i, bad);
        i += n == 0 ? bad : n;
        ++chars;
    }
    return std::string(utf8.substr(0, i));
}

std::string shortened(std::string_view utf8, std::size_t max_chars) {
    std::string kept = truncate_chars(utf8, max_chars);
    // The ellipsis comes on top of max_chars.
    if (kept.size() < utf8.size()) kept += "…";
    return kept;
}

namespace {

constexpr std::string_view CUT_OPENING = "… (";
constexpr std::string_view CUT_CLOSING = " bytes)";
// Longest "… ({n} bytes)": twenty digits at most.
constexpr std::size_t CUT_SUFFIX_MOST = CUT_OPENING.size() + 20 + CUT_CLOSING.size();

// A text and the whole length to name for it: an excerpt already made ("{kept}… ({n}
// bytes)" naming more than it keeps) stands for the text it was cut from; any other text
// for itself. Only the end of the text is read.
struct Whole {
    std::string_view kept;
    std::size_t bytes;
    // When true, `bytes` is greater than kept.size().
    bool cut;
};

Whole whole_of(std::string_view utf8) {
    const Whole self{utf8, utf8.size(), false};
    if (!utf8.ends_with(CUT_CLOSING)) return self;
    // A suffix takes at most 5 + 20 + 7 = 32 bytes, so an opening further back cannot belong to it
    // and is not looked for.
    const std::string_view tail = utf8.substr(utf8.size() - std::min(utf8.size(), CUT_SUFFIX_MOST));
    const auto opening = tail.rfind(CUT_OPENING);
    if (opening == std::string_view::npos) return self;
    // Turns the offset within the tail into one within the text. For "ab… (9 bytes)" the tail is
    // all 15 bytes, `kept` is 2 and the digits are "9".
    const std::size_t kept = utf8.size() - tail.size() + opening;
    const std::string_view digits =
        utf8.substr(kept + CUT_OPENING.size(), utf8.size() - CUT_CLOSING.size() - kept - CUT_OPENING.size());
    std::size_t bytes = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    // Accepts only what with_whole could have written for a real cut: plain digits, no leading
    // zero, no overflow, and more bytes than are kept. "ab… (2 bytes)" is therefore ordinary text.
    if (digits.empty() || digits.front() == '0' || ec != std::errc{} || end != digits.data() + digits.size() ||
        bytes <= kept) {
        return self;
    }
    return {utf8.substr(0, kept), bytes, true};
}

// whole_of has to be able to parse this suffix back, so a change of its form concerns both.
std::string with_whole(std::string kept, std::size_t bytes) {
    kept += CUT_OPENING;
    kept += std::to_string(bytes);
    kept += CUT_CLOSING;
    return kept;
}

}  // namespace

std::size_t whole_length(std::string_view utf8) { return whole_of(utf8).bytes; }

// max_chars limits the kept part and not the suffix. Cutting "abcdef… (100 bytes)" to 3 gives
// "abc… (100 bytes)", not a second suffix.
std::string excerpt(std::string_view utf8, std::size_t max_chars) {
    const Whole whole = whole_of(utf8);
    std::string kept = truncate_chars(whole.kept, max_chars);
    // whole.kept has lost its suffix, so an earlier excerpt gets it back even when nothing more
    // was cut.
    if (kept.size() < whole.kept.size() || whole.cut) return with_whole(std::move(kept), whole.bytes);
    return kept;
}

// Counts as truncate_chars does, so a text whose count is at most max_chars is not cut.
std::size_t char_count(std::string_view utf8) {
    std::size_t i = 0, chars = 0, bad = 0;
    while (i < utf8.size()) {
        const std::size_t n = utf8_sequence(utf8, i, bad);
        i += n == 0 ? bad : n;
        ++chars;
    }
    return chars;
}

std::string escape_quoted(std::string_view utf8) {
    std::string out = "\"";
    std::size_t bad = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t n = utf8_sequence(utf8, i, bad);
        if (n == 0) {
            // Written as an escape, while a genuine U+FFFD in the input is copied as the
            // character, so the two can be told apart.
            out += "\\u{fffd}";
            i += bad;
            continue;
        }
        const std::uint32_t c = decode_at(utf8, i, n);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || is_layout_control(c)) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.append(utf8.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

// Gives the byte length of the control or layout character at `i`, or 0 if there is none. `i` must
// be below utf8.size().
std::size_t control_at(std::string_view utf8, std::size_t i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7F) return 1;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < utf8.size()) {
        const auto next = static_cast<unsigned char>(utf8[i + 1]);
        if (next >= 0x80 && next < 0xA0) return 2;
    }
    // The rest lie in U+061C and U+200E to U+2069, three-byte forms from 0xD8 0x9C and 0xE2 0x80.
    if ((b == 0xD8 || b == 0xE2) && i + 1 < utf8.size()) {
        std::size_t bad = 0;
        // Both lead bytes also start ordinary characters, so the character is decoded before it is
        // judged.
        const std::size_t n = utf8_sequence(utf8, i, bad);
        if (n != 0 && is_layout_control(decode_at(utf8, i, n))) return n;
    }
    return 0;
}

namespace {

std::string escaped(std::string_view bytes, bool json, bool keep_breaks) {
    // Repaired first, so that decode_at meets only whole sequences and the result is valid UTF-8.
    const std::string valid = from_utf8_lossy(bytes);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t n = control_at(valid, i);
        if (n == 0 || (keep_breaks && (valid[i] == '\n' || valid[i] == '\t'))) {
            // Moves one byte, not one character: control_at returns 0 on continuation bytes, so a
            // longer character passes through intact.
            out += valid[i++];
            continue;
        }
        const std::uint32_t c = decode_at(valid, i, n);
        out += json ? fmt::format("\\u{:04x}", c) : fmt::format("\\u{{{:x}}}", c);
        i += n;
    }
    return out;
}

}  // namespace

// Line feeds and tabs stay as they are, and quotes and backslashes are not escaped, even with
// `json` set.
std::string escape_controls(std::string_view bytes, bool json) { return escaped(bytes, json, true); }

// Cuts before escaping, so max_chars counts source characters, no escape is split, and the result
// may be longer than max_chars.
std::string quoted_head(std::string_view bytes, std::size_t max_chars) {
    return escaped(truncate_chars(bytes, max_chars), false, false);
}

std::string quoted_excerpt(std::string_view bytes, std::size_t max_chars) {
    const Whole whole = whole_of(bytes);
    const std::string cut = truncate_chars(whole.kept, max_chars);
    std::string kept = escaped(cut, false, false);
    // Compares the cut before escaping, because escapes lengthen `kept` and would hide that
    // something was removed.
    if (cut.size() < whole.kept.size() || whole.cut) return with_whole(std::move(kept), whole.bytes);
    return kept;
}

// Takes the shortest digits that read back as the same double and places the decimal point itself,
// so no exponent appears. A finite value always shows a fraction: 1 gives "1.0" and negative zero
// "-0.0".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci is "[-]d[.ddd]e[+-]XX": rebuild it in positional form.
    const bool negative = sci.front() == '-';
    if (negative) sci.erase(0, 1);
    const auto e_pos = sci.find('e');
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    std::string digits = sci.substr(0, e_pos);
    if (const auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
    // value = 0.digits * 10^(exponent + 1)
    const int point = exponent + 1;
    std::string out;
    if (point <= 0) {
        // 0.0015 is 1.5e-03: digits "15", point -2, so two zeros go in after "0.".
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1500 is 1.5e+03: digits "15", point 4, so two zeros follow and the text is "1500.0".
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // 12.5 is 1.25e+01: digits "125", point 2, split as "12" and "5".
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

std::string rfc3339_micros(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounds down rather than toward zero, so the time of day is never negative before 1970: one
    // microsecond before the epoch gives 1969-12-31T23:59:59.999999Z.
    const auto micros = floor<microseconds>(t);
    const auto day = floor<days>(micros);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> time{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

namespace {
std::string base64_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(n >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte gives two digits and two `=`, two give three digits and one `=`; the
        // missing low bits are zero. "Hi" becomes "SGk=".
        const std::uint32_t n = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}
}  // namespace

// The result is a view into `text` and lives no longer than its storage; a text of blanks alone
// gives an empty view.
std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

std::string base64(std::string_view bytes) {
    return base64_with(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64_url(std::string_view bytes, bool pad) {
    return base64_with(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", pad);
}

std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0, so callers never see a negative time.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace morvane::text
