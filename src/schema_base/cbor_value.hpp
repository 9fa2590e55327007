#pragma once
// CborValue: one generic CBOR data item as a tree. The canonical form and the content
// hash work on it; a record becomes one through `to_value`, which gives exactly what
// the record's writer writes (field-name keys in declaration order, lists as arrays,
// byte vectors as arrays of integers, absent optionals as null unless left out).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "schema_base/cbor_reader.hpp"
#include "schema_base/cbor_writer.hpp"
#include "schema_base/codec_error.hpp"

namespace morvane::schema_base {

struct CborEntry;

struct CborValue {
    enum class Kind : std::uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

    Kind kind = Kind::Null;
    bool negative = false;      // Integer: the value is -1 - arg
    std::uint64_t arg = 0;      // Integer magnitude argument, Bool value, Tag number
    double f = 0;               // Float
    std::string str;            // Text (UTF-8) or Bytes
    std::vector<CborValue> items;    // Array elements; a Tag's one enclosed value
    std::vector<CborEntry> entries;  // Map entries in stored order

    static CborValue null();
    static CborValue boolean(bool b);
    static CborValue integer(std::int64_t v);
    static CborValue unsigned_integer(std::uint64_t v);
    static CborValue floating(double v);
    static CborValue text(std::string s);
    static CborValue bytes(std::string b);
    static CborValue array(std::vector<CborValue> items);
    static CborValue map(std::vector<CborEntry> entries);
    static CborValue tag(std::uint64_t number, CborValue inner);

    bool operator==(const CborValue&) const;
};

struct CborEntry {
    CborValue key;
    CborValue value;
    bool operator==(const CborEntry&) const = default;
};

inline CborValue CborValue::null() { return {}; }

// Writes `v` with shortest heads and definite lengths, entries in their stored order.
void write_value_tree(CborWriter& w, const CborValue& v);
CodecResult<Bytes> encode_value(const CborValue& v);

// Reads one item into a tree. Null and undefined both become null; tags are dropped.
// With `canonical_maps`, each map keeps one entry per distinct key (the last one read)
// in canonical key order; otherwise entries stay as read.
bool read_value_tree(CborReader& r, CborValue& out, bool canonical_maps);
CodecResult<CborValue> decode_value(std::span<const std::uint8_t> input, bool canonical_maps);

// The canonical order of map keys: lower major type first (unsigned before negative
// integers), integers by magnitude, strings shorter first then bytewise, arrays and maps
// smaller first, any other tie by their encodings.
bool canonical_less(const CborValue& a, const CborValue& b);

// A declared record as a value tree: what its writer writes, as a tree.
template <class T>
CodecResult<CborValue> to_value(const T& record) {
    CborWriter w;
    cbor_write(w, record);
    if (w.failed()) return std::unexpected(w.error());
    return decode_value(w.bytes(), false);
}

}  // namespace morvane::schema_base
