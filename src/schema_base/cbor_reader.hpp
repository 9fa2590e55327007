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

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema_base/codec_error.hpp"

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

class CborReader {
public:
    explicit CborReader(std::span<const std::uint8_t> input)
        : data_(input.data()), size_(input.size()) {}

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
    int seq_next(Seq& s, bool in_map, bool keep_break = false);
    // After the last element a record or union takes: the container must end here.
    bool seq_end(Seq& s);
    static Seq seq_of(const Item& it) { return Seq{it.indefinite, it.arg}; }

    // Reads and drops one complete, well-formed item.
    bool skip();

    // Typed readers. Each reads tags through and fails with the record-level texts.
    bool read_bool(bool& out);
    template <class T>
    bool read_int(T& out, std::string_view name);
    bool read_f64(double& out);
    bool read_text(std::string& out);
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

private:
    bool read_string_content(Item& it, bool text);
    bool read_chunks(Item& it, bool text);
    bool integer_range_failure(const Item& it, std::string_view name);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint32_t depth_ = DEPTH_BUDGET;
    std::string scratch_;
    CodecError error_;
};

// The description of an item in "invalid type" and "invalid value" messages.
std::string describe_item(const Item& it);

// A list of names as messages show it: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

template <class T>
bool CborReader::read_int(T& out, std::string_view name) {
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
