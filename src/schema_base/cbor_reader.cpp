/*
 * Decodes CBOR items from memory and turns them into typed values or record-level errors. The
 * general path is `next`: it strips tags, classifies the head and reads strings whole, while
 * arrays and maps stay heads whose elements the caller steps through. The typed readers call it,
 * give back the levels its tags took and then convert the item or describe the mismatch. They all
 * share one position, one depth budget and one error slot, and a failure restores none of these,
 * so callers must return at once.
 */
#include "schema_base/cbor_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "schema_base/utf8.hpp"
#include "text/text.hpp"

namespace morvane::schema_base {
namespace {

// Subnormals scale the bare mantissa by 2^-24; normal values add the implicit 1024 bit. 0x3c00 has
// exponent 15 and mantissa 0, so 1024 * 2^-10 = 1; 0xc000 gives -2.
double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double v;
    if (exp == 0) v = std::ldexp(mant, -24);
    else if (exp != 31) v = std::ldexp(mant + 1024, exp - 25);
    else v = mant == 0 ? INFINITY : NAN;
    return (h & 0x8000) ? -v : v;
}

// Digits fill the buffer from its end, so no reversal is needed. The largest value has 39 digits
// and fits, and the do-while gives zero its one digit.
std::string u128_text(unsigned __int128 v) {
    char buf[48];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

}  // namespace

// Overwrites any error already held; the first one survives only because callers stop as soon as
// they see false.
bool CborReader::fail(CodecErrorKind kind, std::uint64_t offset) {
    error_ = CodecError{kind, offset, {}};
    return false;
}

bool CborReader::fail_message(std::string message) {
    error_ = CodecError{CodecErrorKind::RecordMismatch, 0, std::move(message)};
    return false;
}

bool CborReader::mismatch(const Item& it, std::string_view expected) {
    // The level is not given back, since a failed reader is not used again. When the budget is
    // spent, the depth error stands in place of the type error.
    if ((it.kind == ItemKind::Array || it.kind == ItemKind::Map) && !enter()) return false;
    if (it.kind == ItemKind::Null) return fail_message(fmt::format("invalid type: null, expected {}", expected));
    return fail_message(fmt::format("invalid type: {}, expected {}", describe_item(it), expected));
}

bool CborReader::invalid_value(const Item& it, std::string_view expected) {
    return fail_message(fmt::format("invalid value: {}, expected {}", describe_item(it), expected));
}

bool CborReader::integer_range_failure(const Item& it, std::string_view name) { return invalid_value(it, name); }

// Loops once per tag and returns at the first item that is not one. The caller owes a
// `leave(it.tags)` on success: at once for a scalar, after the contents for a container, so that
// nested items count against the tags too.
bool CborReader::next(Item& it) {
    it.tags = 0;
    it.indefinite = false;
    for (;;) {
        if (pos_ >= size_) return eof_value();
        const std::uint8_t b = data_[pos_++];
        it.initial = b;
        // The top three bits are the major type, the low five the length or argument code: 0x82 is
        // major 4 with info 2, an array of two.
        const std::uint8_t major = b >> 5;
        const std::uint8_t info = b & 31;
        if (major == 7) {
            switch (b) {
                case 0xf4:
                case 0xf5:
                    it.kind = ItemKind::Bool;
                    it.arg = b == 0xf5;
                    return true;
                case 0xf7:
                    // Undefined otherwise reads as null, with only `arg` telling the two apart.
                    if (refuse_rewritten_) return refused();
                    [[fallthrough]];
                case 0xf6:
                    it.kind = ItemKind::Null;
                    it.arg = b == 0xf7;  // undefined
                    return true;
                case 0xf9:
                    // `pos_` is already past the initial byte, so the difference counts payload
                    // bytes alone.
                    if (size_ - pos_ < 2) return eof_value();
                    it.f = half_to_double(static_cast<std::uint16_t>(big_endian(data_ + pos_, 2)));
                    pos_ += 2;
                    it.kind = ItemKind::Float;
                    // True for every value except a NaN met while refusing; then `refused` records
                    // the error and supplies the false.
                    return !(refuse_rewritten_ && std::isnan(it.f)) || refused();
                case 0xfa: {
                    if (size_ - pos_ < 4) return eof_value();
                    const auto bits = static_cast<std::uint32_t>(big_endian(data_ + pos_, 4));
                    float f;
                    std::memcpy(&f, &bits, 4);
                    pos_ += 4;
                    it.f = f;
                    it.kind = ItemKind::Float;
                    return !(refuse_rewritten_ && std::isnan(it.f)) || refused();
                }
                case 0xfb: {
                    if (size_ - pos_ < 8) return eof_value();
                    const std::uint64_t bits = big_endian(data_ + pos_, 8);
                    std::memcpy(&it.f, &bits, 8);
                    pos_ += 8;
                    it.kind = ItemKind::Float;
                    return !(refuse_rewritten_ && std::isnan(it.f)) || refused();
                }
                // Breaks that close a container or chunked string are consumed by the code
                // stepping through it, so one met here stands where an item should start. The
                // offset is one past the byte.
                case 0xff: return fail(CodecErrorKind::MisplacedBreak, pos_);
                // Simple values other than false, true, null and undefined end here as well.
                default: return fail(CodecErrorKind::ReservedCode, pos_);
            }
        }
        std::uint64_t arg;
        if (info < 24) {
            arg = info;
        } else if (info <= 27) {
            // Codes 24 to 27 announce 1, 2, 4 or 8 argument bytes: 19 01 00 has info 25, so n = 2
            // and arg = 256. Longer forms than needed are accepted.
            const std::size_t n = std::size_t{1} << (info - 24);
            if (size_ - pos_ < n) return eof_value();
            arg = big_endian(data_ + pos_, n);
            pos_ += n;
        } else if (info == 31 && major >= 2 && major <= 5) {
            // Only strings, arrays and maps may have an open length; info 31 on an integer or a
            // tag is a reserved code.
            it.indefinite = true;
            arg = 0;
        } else {
            return fail(CodecErrorKind::ReservedCode, pos_);
        }
        it.arg = arg;
        switch (major) {
            case 0: it.kind = ItemKind::Unsigned; return true;
            case 1: it.kind = ItemKind::Negative; return true;
            case 2:
                it.kind = ItemKind::Bytes;
                return it.indefinite ? read_chunks(it, false) : read_string_content(it, false);
            case 3:
                it.kind = ItemKind::Text;
                return it.indefinite ? read_chunks(it, true) : read_string_content(it, true);
            case 4: it.kind = ItemKind::Array; return true;
            case 5: it.kind = ItemKind::Map; return true;
            default:  // 6: a tag, read through
                // The tag number is dropped; only the level it takes is remembered, which also
                // bounds a long run of tags.
                if (refuse_rewritten_) return refused();
                if (!enter()) return false;
                ++it.tags;
                break;
        }
    }
}

bool CborReader::read_string_content(Item& it, bool text) {
    const std::uint64_t len = it.arg;
    // Only text names a length whose end would pass 64 bits; a byte string that long fails the
    // truncation check below.
    if (text && len > std::numeric_limits<std::uint64_t>::max() - pos_) {
        return fail(CodecErrorKind::LengthOverflow, pos_);
    }
    // Compares with the bytes left instead of adding to `pos_`, so a huge length cannot wrap
    // around.
    if (len > size_ - pos_) return eof_value();
    const std::uint8_t* start = data_ + pos_;
    it.str = std::string_view(reinterpret_cast<const char*>(start), len);
    if (text) {
        const std::size_t valid = valid_utf8_prefix(start, len);
        // `pos_` still marks the start of the content, so this is the first bad byte: content at 5
        // with three good bytes reports 8.
        if (valid != len) return fail(CodecErrorKind::BadUtf8, pos_ + valid);
    }
    pos_ += len;
    return true;
}

// Joins the chunks in `scratch_`, because the result must be one contiguous view and the input has
// heads between the pieces.
bool CborReader::read_chunks(Item& it, bool text) {
    scratch_.clear();
    const std::uint8_t lo = text ? 0x60 : 0x40;
    for (;;) {
        if (pos_ >= size_) return eof_value();
        const std::uint8_t c = data_[pos_];
        if (c == 0xff) {
            ++pos_;
            break;
        }
        // Accepts only definite strings of the same major type: for text, 0x60 to 0x7b. Another
        // type, a tag or a nested open-length string fails here.
        if (c < lo || c > lo + 27) return fail(CodecErrorKind::MisplacedBreak, pos_ + 1);
        ++pos_;
        const std::uint8_t info = c & 31;
        std::uint64_t len = info;
        if (info >= 24) {
            const std::size_t n = std::size_t{1} << (info - 24);
            if (size_ - pos_ < n) return eof_value();
            len = big_endian(data_ + pos_, n);
            pos_ += n;
        }
        if (len > size_ - pos_) return eof_value();
        scratch_.append(reinterpret_cast<const char*>(data_ + pos_), len);
        pos_ += len;
    }
    if (text) {
        // Checked after joining, so a character may be split across two chunks.
        const std::size_t valid =
            valid_utf8_prefix(reinterpret_cast<const std::uint8_t*>(scratch_.data()), scratch_.size());
        // Counts back from just after the break in joined bytes, chunk heads left out: five joined
        // bytes with three valid and `pos_` at 20 give 18.
        if (valid != scratch_.size()) return fail(CodecErrorKind::BadUtf8, pos_ - (scratch_.size() - valid));
    }
    it.str = scratch_;
    return true;
}

int CborReader::seq_next_indefinite(bool in_map, bool keep_break) {
    if (pos_ >= size_) {
        fail(in_map ? CodecErrorKind::TruncatedMap : CodecErrorKind::TruncatedArray, size_);
        return -1;
    }
    if (data_[pos_] == 0xff) {
        // A kept break is left for `seq_end` to verify and consume.
        if (!keep_break) ++pos_;
        return 0;
    }
    return 1;
}

// For an open-length container the break must still be unread; if `seq_next` already took it, this
// would test the byte behind the container.
bool CborReader::seq_end(Seq& s) {
    if (!s.indefinite) {
        if (s.remaining != 0) return fail(CodecErrorKind::ExtraBytes, pos_);
        return true;
    }
    if (pos_ >= size_) return fail(CodecErrorKind::TruncatedArray, size_);
    if (data_[pos_] != 0xff) return fail(CodecErrorKind::ExtraBytes, pos_ + 1);
    ++pos_;
    return true;
}

// Recurses once per nested container, and the depth budget bounds that recursion. Strings inside
// are still checked, since every item goes through `next`.
bool CborReader::skip() {
    Item it;
    if (!next(it)) return false;
    if (it.kind == ItemKind::Array || it.kind == ItemKind::Map) {
        const bool map = it.kind == ItemKind::Map;
        if (!enter()) return false;
        Seq s = seq_of(it);
        for (;;) {
            const int more = seq_next(s, map);
            if (more < 0) return false;
            if (more == 0) break;
            if (!skip()) return false;
            // A map's length counts entries, so each step drops a key and then its value.
            if (map && !skip()) return false;
        }
        leave();
    }
    // Tag levels are held until the contents are done, so tags and containers add up along one
    // path.
    leave(it.tags);
    return true;
}

bool CborReader::read_bool_item(bool& out) {
    Item it;
    if (!next(it)) return false;
    // A scalar has no contents to count against its tags, so the levels go back before the kind is
    // judged.
    leave(it.tags);
    if (it.kind != ItemKind::Bool) return mismatch(it, "a boolean");
    out = it.arg != 0;
    return true;
}

bool CborReader::read_f64_item(double& out) {
    Item it;
    if (!next(it)) return false;
    leave(it.tags);
    switch (it.kind) {
        case ItemKind::Float: out = it.f; return true;
        // Integers are accepted for a float field; those beyond 2^53 may be rounded.
        case ItemKind::Unsigned: out = static_cast<double>(it.arg); return true;
        case ItemKind::Negative:
            // Below -2^63 an integer fits no field, a float field included.
            if (it.arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return mismatch(it, "f64");
            // The argument n stands for -1 - n: 0 gives -1 and 4 gives -5.
            out = static_cast<double>(-static_cast<__int128>(it.arg) - 1);
            return true;
        default: return mismatch(it, "f64");
    }
}

bool CborReader::read_text_item(std::string& out) {
    Item it;
    if (!next(it)) return false;
    leave(it.tags);
    if (it.kind == ItemKind::Text) {
        out.assign(it.str);
        return true;
    }
    // A byte string passes as text when it is valid UTF-8. A bad one is an invalid value, whereas
    // a bad text item has already failed in `next` with an offset.
    if (it.kind == ItemKind::Bytes) {
        if (valid_utf8_prefix(reinterpret_cast<const std::uint8_t*>(it.str.data()), it.str.size()) != it.str.size()) {
            return invalid_value(it, "a string");
        }
        out.assign(it.str);
        return true;
    }
    return mismatch(it, "a string");
}

bool CborReader::read_char(char32_t& out) {
    Item it;
    if (!next(it)) return false;
    leave(it.tags);
    if (it.kind != ItemKind::Text) return mismatch(it, "a character");
    if (it.str.empty() || text::char_count(it.str) != 1) return invalid_value(it, "a character");
    const auto* p = reinterpret_cast<const std::uint8_t*>(it.str.data());
    // `next` has checked the UTF-8 and the count is one, so the byte length alone picks the
    // layout: e2 82 ac gives 0x2000 | 0x80 | 0x2c = 0x20ac.
    switch (it.str.size()) {
        case 1: out = p[0]; break;
        case 2: out = ((p[0] & 0x1f) << 6) | (p[1] & 0x3f); break;
        case 3: out = ((p[0] & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f); break;
        default: out = ((p[0] & 0x07) << 18) | ((p[1] & 0x3f) << 12) | ((p[2] & 0x3f) << 6) | (p[3] & 0x3f);
    }
    return true;
}

bool CborReader::read_unit() {
    Item it;
    if (!next(it)) return false;
    leave(it.tags);
    // Undefined passes too, as it has the same kind as null.
    if (it.kind != ItemKind::Null) return mismatch(it, "unit");
    return true;
}

namespace {

// Reads the elements of an array head already consumed as bytes 0..255.
bool read_u8_elements(CborReader& r, const Item& it, std::vector<std::uint8_t>& out, std::size_t cap) {
    if (!r.enter()) return false;
    out.clear();
    // The declared length is only a claim, so the reservation is also held to the cap and to the
    // bytes left; each element takes at least one byte. The vector can still grow past the cap.
    if (!it.indefinite) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({it.arg, std::uint64_t{cap}, std::uint64_t{r.remaining()}})));
    Seq s = CborReader::seq_of(it);
    for (;;) {
        const int more = r.seq_next(s, false);
        if (more < 0) return false;
        if (more == 0) break;
        // Fast path for the shortest forms the writer produces.
        if (!r.at_end()) {
            const std::uint8_t b = r.peek();
            if (b < 0x18) {
                out.push_back(b);
                r.advance();
                continue;
            }
            // A lone 0x18 at the end of the input is left to `read_int`, as are tagged elements
            // and wider integer forms, which it holds to 0..255.
            if (b == 0x18 && r.remaining() >= 2) {
                r.advance();
                out.push_back(r.peek());
                r.advance();
                continue;
            }
        }
        std::uint8_t v = 0;
        if (!r.read_int(v, "u8")) return false;
        out.push_back(v);
    }
    r.leave();
    return true;
}

}  // namespace

bool CborReader::read_byte_array(std::vector<std::uint8_t>& out) {
    Item it;
    if (!next(it)) return false;
    if (it.kind != ItemKind::Array) return mismatch(it, "a sequence");
    if (!read_u8_elements(*this, it, out, PREALLOC_BYTES)) return false;
    // Given back only after the elements, so that they are read with the tag levels still taken.
    leave(it.tags);
    return true;
}

bool CborReader::read_byte_string(std::vector<std::uint8_t>& out) {
    Item it;
    if (!next(it)) return false;
    // Text yields its UTF-8 bytes. The copy matters: `it.str` may view the scratch buffer, which
    // the next chunked string overwrites.
    if (it.kind == ItemKind::Bytes || it.kind == ItemKind::Text) {
        out.assign(it.str.begin(), it.str.end());
    } else if (it.kind == ItemKind::Array) {
        if (!read_u8_elements(*this, it, out, 4096)) return false;
    } else {
        return mismatch(it, "byte array");
    }
    leave(it.tags);
    return true;
}

std::string describe_item(const Item& it) {
    switch (it.kind) {
        case ItemKind::Unsigned: return fmt::format("integer `{}`", it.arg);
        case ItemKind::Negative:
            // Within this limit -1 - arg fits 64 bits. Beyond it the magnitude is built in 128
            // bits, since arg + 1 can overflow: the largest argument prints as
            // -18446744073709551616.
            if (it.arg <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fmt::format("integer `{}`", -1 - static_cast<std::int64_t>(it.arg));
            }
            return fmt::format("integer `-{}` as i128", u128_text(static_cast<unsigned __int128>(it.arg) + 1));
        case ItemKind::Bytes: return "byte array";
        case ItemKind::Text: return "string " + text::escape_quoted(it.str);
        case ItemKind::Array: return "sequence";
        case ItemKind::Map: return "map";
        case ItemKind::Bool: return it.arg ? "boolean `true`" : "boolean `false`";
        case ItemKind::Null: return "null";
        case ItemKind::Float: return fmt::format("floating point `{}`", text::float_text(it.f));
    }
    return "";
}

// One and two names have their own wording; longer lists are joined with commas and no final "or".
std::string name_list(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

}  // namespace morvane::schema_base
