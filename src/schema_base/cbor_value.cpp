/*
 * Builds, compares, orders, writes and reads CborValue trees. Reading pulls items from a
 * CborReader recursively and, when asked, sorts and deduplicates each map as it closes, so nested
 * maps are already canonical when an outer map compares its keys. Writing follows the stored order
 * and never sorts, so canonical bytes need a tree whose maps were put in order beforehand. The key
 * order settles its last ties by encoding both values, which ties it to what the writer emits.
 */
#include "schema_base/cbor_value.hpp"

#include <algorithm>
#include <cstring>

namespace morvane::schema_base {

CborValue CborValue::boolean(bool b) {
    CborValue v;
    v.kind = Kind::Bool;
    v.arg = b;
    return v;
}
CborValue CborValue::integer(std::int64_t i) {
    CborValue v;
    v.kind = Kind::Integer;
    v.negative = i < 0;
    // -1 - i fits for each negative input: -1 gives 0 and INT64_MIN gives 2^63 - 1, where negating
    // INT64_MIN would overflow.
    v.arg = i < 0 ? static_cast<std::uint64_t>(-1 - i) : static_cast<std::uint64_t>(i);
    return v;
}
CborValue CborValue::unsigned_integer(std::uint64_t u) {
    CborValue v;
    v.kind = Kind::Integer;
    v.arg = u;
    return v;
}
CborValue CborValue::floating(double d) {
    CborValue v;
    v.kind = Kind::Float;
    v.f = d;
    return v;
}
CborValue CborValue::text(std::string s) {
    CborValue v;
    v.kind = Kind::Text;
    v.str = std::move(s);
    return v;
}
CborValue CborValue::bytes(std::string b) {
    CborValue v;
    v.kind = Kind::Bytes;
    v.str = std::move(b);
    return v;
}
CborValue CborValue::array(std::vector<CborValue> items) {
    CborValue v;
    v.kind = Kind::Array;
    v.items = std::move(items);
    return v;
}
CborValue CborValue::map(std::vector<CborEntry> entries) {
    CborValue v;
    v.kind = Kind::Map;
    v.entries = std::move(entries);
    return v;
}
CborValue CborValue::tag(std::uint64_t number, CborValue inner) {
    CborValue v;
    v.kind = Kind::Tag;
    v.arg = number;
    v.items.push_back(std::move(inner));
    return v;
}

bool CborValue::operator==(const CborValue& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Integer: return negative == o.negative && arg == o.arg;
        case Kind::Bytes:
        case Kind::Text: return str == o.str;
        // The bytewise test lets a NaN equal an identical NaN, and the numeric one lets 0.0 equal
        // -0.0. NaNs with different bits stay unequal.
        case Kind::Float: return std::memcmp(&f, &o.f, sizeof f) == 0 || f == o.f;
        case Kind::Bool: return arg == o.arg;
        case Kind::Null: return true;
        case Kind::Tag: return arg == o.arg && items == o.items;
        case Kind::Array: return items == o.items;
        case Kind::Map: return entries == o.entries;
    }
    return false;
}

void write_value_tree(CborWriter& w, const CborValue& v) {
    using K = CborValue::Kind;
    switch (v.kind) {
        // arg already holds the -1 - n form, so it goes out unchanged: -500 is stored as 499 and
        // written as 39 01 f3.
        case K::Integer: w.head(v.negative ? 1 : 0, v.arg); break;
        case K::Bytes: w.byte_string({reinterpret_cast<const std::uint8_t*>(v.str.data()), v.str.size()}); break;
        case K::Float: w.float64(v.f); break;
        case K::Text: w.text(v.str); break;
        case K::Bool: w.boolean(v.arg != 0); break;
        case K::Null: w.null(); break;
        case K::Tag:
            // A refused enter() has recorded TooDeep and not raised the depth, so leave() must be
            // skipped. The enclosing head then lacks an element, but finish() returns the error
            // instead of those bytes.
            if (!w.enter()) break;
            w.head(6, v.arg);
            // A tag head must be followed by one item, so a Tag built without an inner value gets
            // null.
            if (!v.items.empty()) write_value_tree(w, v.items.front());
            else w.null();
            w.leave();
            break;
        case K::Array:
            if (!w.enter()) break;
            w.array_head(v.items.size());
            for (const auto& e : v.items) write_value_tree(w, e);
            w.leave();
            break;
        case K::Map:
            if (!w.enter()) break;
            w.map_head(v.entries.size());
            for (const auto& e : v.entries) {
                write_value_tree(w, e.key);
                write_value_tree(w, e.value);
            }
            w.leave();
            break;
    }
}

CodecResult<Bytes> encode_value(const CborValue& v) {
    // One flag serves all value trees on all threads. It only selects the buffer to write in, so a
    // stale reading does not change the bytes.
    static constinit std::atomic<bool> large_kind{false};
    KeptCborWriter w(large_kind);
    write_value_tree(w, v);
    return w.finish();
}

namespace {

// The ranks equal the CBOR major types; Bool, Null and Float share 7 and are told apart later by
// their encodings.
int rank(const CborValue& v) {
    using K = CborValue::Kind;
    switch (v.kind) {
        case K::Integer: return v.negative ? 1 : 0;
        case K::Bytes: return 2;
        case K::Text: return 3;
        case K::Array: return 4;
        case K::Map: return 5;
        case K::Tag: return 6;
        default: return 7;
    }
}

}  // namespace

bool canonical_less(const CborValue& a, const CborValue& b) {
    using K = CborValue::Kind;
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    switch (a.kind) {
        // Equal rank means equal sign here, so comparing arg is enough; among negatives -1 (arg 0)
        // comes before -2 (arg 1).
        case K::Integer: return a.arg < b.arg;
        case K::Bytes:
        case K::Text:
            // Length decides before content, so "b" sorts before "aa". At equal length std::string
            // compares as unsigned bytes, which puts 0x80 and up after ASCII.
            if (a.str.size() != b.str.size()) return a.str.size() < b.str.size();
            return a.str < b.str;
        case K::Array:
            if (a.items.size() != b.items.size()) return a.items.size() < b.items.size();
            break;
        case K::Map:
            if (a.entries.size() != b.entries.size()) return a.entries.size() < b.entries.size();
            break;
        default: break;
    }
    // Reached by tags, rank 7 values and containers of equal size. For instance false (f4) sorts
    // before true (f5), null (f6) and then floats (f9 to fb).
    const auto ea = encode_value(a), eb = encode_value(b);
    if (!ea || !eb) return false;
    return std::lexicographical_compare(ea->begin(), ea->end(), eb->begin(), eb->end());
}

// Recurses once per nested element and fills a local value first, so `out` is assigned only when
// the whole item has been read.
bool read_value_tree(CborReader& r, CborValue& out, bool canonical_maps) {
    using K = CborValue::Kind;
    Item it;
    if (!r.next(it)) return false;
    CborValue value;
    switch (it.kind) {
        case ItemKind::Unsigned: value = CborValue::unsigned_integer(it.arg); break;
        // Set by hand because integer() takes an int64_t, while a CBOR negative can have an arg up
        // to 2^64 - 1, far below INT64_MIN.
        case ItemKind::Negative:
            value.kind = K::Integer;
            value.negative = true;
            value.arg = it.arg;
            break;
        case ItemKind::Bytes: value = CborValue::bytes(std::string(it.str)); break;
        case ItemKind::Text: value = CborValue::text(std::string(it.str)); break;
        case ItemKind::Bool: value = CborValue::boolean(it.arg != 0); break;
        case ItemKind::Null: break;
        case ItemKind::Float: value = CborValue::floating(it.f); break;
        case ItemKind::Array:
        case ItemKind::Map: {
            const bool map = it.kind == ItemKind::Map;
            if (!r.enter()) return false;
            value.kind = map ? K::Map : K::Array;
            Seq s = CborReader::seq_of(it);
            for (;;) {
                // Negative means failure, zero the end of the sequence, anything else one more
                // element or key and value pair.
                const int more = r.seq_next(s, map);
                if (more < 0) return false;
                if (more == 0) break;
                if (map) {
                    CborEntry e;
                    if (!read_value_tree(r, e.key, canonical_maps) || !read_value_tree(r, e.value, canonical_maps)) {
                        return false;
                    }
                    value.entries.push_back(std::move(e));
                } else {
                    if (!read_value_tree(r, value.items.emplace_back(), canonical_maps)) return false;
                }
            }
            if (map && canonical_maps) {
                // Stable sort keeps equal keys in input order; the last one wins.
                std::stable_sort(value.entries.begin(), value.entries.end(),
                                 [](const CborEntry& x, const CborEntry& y) { return canonical_less(x.key, y.key); });
                // Each entry is compared only with the last one kept, relying on the sort to bring
                // equal keys together: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and leaves a:2, b:3.
                std::vector<CborEntry> unique;
                for (auto& e : value.entries) {
                    if (!unique.empty() && unique.back().key == e.key) unique.back() = std::move(e);
                    else unique.push_back(std::move(e));
                }
                value.entries = std::move(unique);
            }
            r.leave();
            break;
        }
    }
    out = std::move(value);
    // The levels of the item's dropped tags are given back only now, so they still count towards
    // the nesting limit while its children are read.
    r.leave(it.tags);
    return true;
}

CodecResult<CborValue> decode_value(std::span<const std::uint8_t> input, bool canonical_maps) {
    CborReader r(input);
    CborValue v;
    // A tree that was read in full is still refused when finish() fails; either way the error is
    // taken from the reader.
    if (!read_value_tree(r, v, canonical_maps) || !r.finish()) return std::unexpected(r.take_error());
    return v;
}

}  // namespace morvane::schema_base
