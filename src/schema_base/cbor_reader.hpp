#pragma once
// Pull reader over one CBOR input held in memory, with the exact errors, texts and
// offsets that record readers report.
//
// Every read returns `true` on success; on failure it returns `false` and the reader
// keeps the first error (`error()`), after which it is not used again. The depth budget
// (128) is shared by every map, array and tag met, including those inside skipped
// values; `enter` takes one level, `leave` gives levels back.
//
//   Item it;
//   if (!r.next(it)) return false;          // tags read through, strings read and checked
//   if (it.kind != ItemKind::Text) return r.mismatch(it, "a string");
//   r.leave(it.tags);
//
// The typed readers take the heads that writers write most (small integers, short
// texts, small maps and arrays, floats, booleans) inline and leave every other form to
// `next`; a reader made with `Reading::Reference` sends every item through `next`. Both
// give the same results; the differential tests hold them to it.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema_base/codec_error.hpp"
#include "schema_base/utf8.hpp"

namespace morvane::schema_base {

enum class ItemKind : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Float };

// One data item as `next` returns it. Strings are read whole (`str` views the input, or
// the reader's scratch buffer for a chunked string, until the next chunked string);
// arrays and maps are only their heads.
struct Item {
    ItemKind kind = ItemKind::Null;
    bool indefinite = false;
    std::uint8_t initial = 0;
    std::uint32_t tags = 0;   // depth levels taken by tags read through before the item
    std::uint64_t arg = 0;    // integer argument, boolean value or container length
    double f = 0;
    std::string_view str;
};

// Position inside an array or map being read.
struct Seq {
    bool indefinite = false;
    std::uint64_t remaining = 0;
};

// Depth budget of one read.
inline constexpr std::uint32_t DEPTH_BUDGET = 128;

// Elements a list reserves at most before they arrive: 1 MiB worth.
inline constexpr std::size_t PREALLOC_BYTES = 1u << 20;

// How a reader reads: `Fast` with the inline paths (and, for pipeline stages, the
// direct reading), `Reference` through `next` alone, as the reading rules describe it.
enum class Reading : std::uint8_t { Fast, Reference };

class CborReader {
public:
    explicit CborReader(std::span<const std::uint8_t> input, Reading reading = Reading::Fast)
        : data_(input.data()), size_(input.size()), fast_(reading == Reading::Fast) {}

    Reading reading() const { return fast_ ? Reading::Fast : Reading::Reference; }
    bool fast() const { return fast_; }

    // Where a read stands, to read the same item again another way.
    struct Mark {
        std::size_t position;
        std::uint32_t depth;
    };
    Mark mark() const { return {pos_, depth_}; }
    void rewind(Mark m) {
        pos_ = m.position;
        depth_ = m.depth;
    }

    // While set, `next` fails on the items that a map-sorting rewrite of the input would
    // change (a tag, undefined, a NaN): a caller reading an item in place of its
    // rewritten form then knows that the failure means "take the rewrite".
    void refuse_rewritten(bool on) { refuse_rewritten_ = on; }
    bool refusing_rewritten() const { return refuse_rewritten_; }

    std::size_t position() const { return pos_; }
    std::size_t size() const { return size_; }
    std::size_t remaining() const { return size_ - pos_; }
    bool at_end() const { return pos_ >= size_; }
    std::uint8_t peek() const { return data_[pos_]; }
    void advance(std::size_t n = 1) { pos_ += n; }

    // Reads one item: tags before it are read through (each taking a level, recorded in
    // `it.tags`), then the head and, for strings, the content, checked.
    bool next(Item& it);
    // Takes one depth level ("recursion limit exceeded" at the current position).
    bool enter() {
        if (depth_ == 1) return fail(CodecErrorKind::TooDeep, pos_);
        --depth_;
        return true;
    }
    void leave(std::uint32_t levels = 1) { depth_ += levels; }

    // Steps through an array or map: 1 when another element (or entry) follows, 0 at its
    // end, -1 on failure. An indefinite container's break byte is consumed unless
    // `keep_break` (the caller then ends it with `seq_end`). `in_map` chooses "EOF while
    // parsing a map" over "... an array" for an unclosed container.
    int seq_next(Seq& s, bool in_map, bool keep_break = false) {
        if (!s.indefinite) {
            if (s.remaining == 0) return 0;
            --s.remaining;
            return 1;
        }
        return seq_next_indefinite(in_map, keep_break);
    }
    // After the last element a record or union takes: the container must end here.
    bool seq_end(Seq& s);
    static Seq seq_of(const Item& it) { return Seq{it.indefinite, it.arg}; }

    // Reads and drops one complete, well-formed item.
    bool skip();

    // Inline heads. Each looks at the current byte and, when it is the plain form it
    // takes, consumes it; otherwise it consumes nothing and the caller reads the item
    // the general way, which reports whatever fault there is.
    //
    // A definite text of fewer than 256 bytes lying within the input: its content, not
    // yet checked as UTF-8, and the length of the whole item (0 when not taken).
    std::size_t short_text_ahead(std::string_view& content) const {
        if (!fast_ || pos_ >= size_) return 0;
        const std::uint8_t b = data_[pos_];
        std::size_t head = 1, len;
        if (static_cast<std::uint8_t>(b - 0x60) < 24) {
            len = b - 0x60u;
        } else if (b == 0x78 && size_ - pos_ >= 2) {
            head = 2;
            len = data_[pos_ + 1];
        } else {
            return 0;
        }
        if (len > size_ - pos_ - head) return 0;
        content = std::string_view(reinterpret_cast<const char*>(data_ + pos_ + head), len);
        return head + len;
    }
    // A definite map or array of fewer than 24 entries (major 5 or 4): consumed, with its count.
    bool small_container_ahead(std::uint8_t major, Seq& s) {
        if (!fast_ || pos_ >= size_) return false;
        const std::uint8_t n = data_[pos_] - static_cast<std::uint8_t>(major << 5);
        if (n >= 24) return false;
        ++pos_;
        s = Seq{false, n};
        return true;
    }

    // Typed readers. Each reads tags through and fails with the record-level texts.
    bool read_bool(bool& out) {
        if (fast_ && pos_ < size_ && (data_[pos_] | 1) == 0xf5) {
            out = data_[pos_++] == 0xf5;
            return true;
        }
        return read_bool_item(out);
    }
    template <class T>
    bool read_int(T& out, std::string_view name);
    bool read_f64(double& out) {
        if (fast_ && pos_ < size_) {
            const std::uint8_t b = data_[pos_];
            if (b < 0x18) {
                out = b;
                ++pos_;
                return true;
            }
            if (b == 0xfb && size_ - pos_ > 8) {
                const std::uint64_t bits = big_endian(data_ + pos_ + 1, 8);
                double f;
                std::memcpy(&f, &bits, 8);
                if (!std::isnan(f)) {  // NaN: `next` decides whether it is refused
                    out = f;
                    pos_ += 9;
                    return true;
                }
            }
        }
        return read_f64_item(out);
    }
    bool read_text(std::string& out) {
        std::string_view s;
        if (const std::size_t n = short_text_ahead(s);
            n != 0 && valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) {
            out.assign(s);
            pos_ += n;
            return true;
        }
        return read_text_item(out);
    }
    bool read_char(char32_t& out);
    bool read_unit();  // the null payload of a unit variant
    bool read_byte_array(std::vector<std::uint8_t>& out);   // array of integers 0..255
    bool read_byte_string(std::vector<std::uint8_t>& out);  // byte string, text or array

    // The end check of a whole input: no byte may follow the root item.
    bool finish() {
        if (pos_ < size_) return fail(CodecErrorKind::ExtraBytes, pos_ + 1);
        return true;
    }

    // Failures. All return false so that readers can `return r.fail(...)`.
    bool fail(CodecErrorKind kind, std::uint64_t offset);
    bool fail_message(std::string message);
    // "invalid type: {}, expected {}" (null form for null); an array or map takes its
    // depth level first, so the nesting limit comes before the kind.
    bool mismatch(const Item& it, std::string_view expected);
    bool invalid_value(const Item& it, std::string_view expected);
    bool eof_value() { return fail(CodecErrorKind::TruncatedValue, size_); }

    const CodecError& error() const { return error_; }
    CodecError take_error() { return std::move(error_); }

    static std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }

private:
    int seq_next_indefinite(bool in_map, bool keep_break);
    bool read_bool_item(bool& out);
    bool read_f64_item(double& out);
    bool read_text_item(std::string& out);
    bool refused() { return fail(CodecErrorKind::RecordMismatch, 0); }
    bool read_string_content(Item& it, bool text);
    bool read_chunks(Item& it, bool text);
    bool integer_range_failure(const Item& it, std::string_view name);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint32_t depth_ = DEPTH_BUDGET;
    bool fast_ = true;
    bool refuse_rewritten_ = false;
    std::string scratch_;
    CodecError error_;
};

// The description of an item in "invalid type" and "invalid value" messages.
std::string describe_item(const Item& it);

// A list of names as messages show it: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

template <class T>
bool CborReader::read_int(T& out, std::string_view name) {
    if (fast_ && pos_ < size_) {
        const std::uint8_t b = data_[pos_];
        const std::uint8_t major = b >> 5, info = b & 31;
        if (major <= 1 && (std::numeric_limits<T>::is_signed || major == 0) && info <= 27) {
            const std::size_t n = info < 24 ? 0 : std::size_t{1} << (info - 24);
            if (size_ - pos_ > n) {
                const std::uint64_t arg = n == 0 ? info : big_endian(data_ + pos_ + 1, n);
                // In the type's range from either end: -1 - arg >= min whenever arg <= max.
                if (arg <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    out = major == 0 ? static_cast<T>(arg) : static_cast<T>(-1 - static_cast<std::int64_t>(arg));
                    pos_ += 1 + n;
                    return true;
                }
            }
        }
    }
    Item it;
    if (!next(it)) return false;
    leave(it.tags);
    if (it.kind == ItemKind::Unsigned) {
        if (it.arg > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return integer_range_failure(it, name);
        out = static_cast<T>(it.arg);
        return true;
    }
    if (it.kind == ItemKind::Negative) {
        if (it.arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return mismatch(it, name);
        const std::int64_t v = -1 - static_cast<std::int64_t>(it.arg);
        if constexpr (std::numeric_limits<T>::is_signed) {
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return integer_range_failure(it, name);
            out = static_cast<T>(v);
            return true;
        } else {
            return integer_range_failure(it, name);
        }
    }
    return mismatch(it, name);
}

}  // namespace morvane::schema_base
