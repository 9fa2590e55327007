#include "canonical_cbor/from_bytes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "schema_base/cbor_reader.hpp"
#include "schema_base/cbor_value.hpp"
#include "schema_base/cbor_writer.hpp"
#include "text/text.hpp"

namespace morvane::canonical_cbor {
namespace {

using schema_base::CborReader;
using schema_base::Item;
using schema_base::ItemKind;

// The output: a byte buffer written through a cursor, grown by doubling.
class Output {
public:
    explicit Output(std::size_t expected) : buf_(expected + 64) {}

    std::uint8_t* grow(std::size_t n) {
        if (n > buf_.size() - size_) buf_.resize(std::max(2 * buf_.size(), size_ + n));
        std::uint8_t* p = buf_.data() + size_;
        size_ += n;
        return p;
    }
    void byte(std::uint8_t b) { *grow(1) = b; }
    void bytes(const void* p, std::size_t n) {
        if (n != 0) std::memcpy(grow(n), p, n);
    }
    void head(std::uint8_t major, std::uint64_t arg) {
        std::uint8_t b[9];
        bytes(b, schema_base::encode_head(major, arg, b));
    }
    void float64(double v) {
        std::uint8_t b[9];
        bytes(b, schema_base::encode_float64(v, b));
    }

    std::size_t size() const { return size_; }
    const std::uint8_t* at(std::size_t offset) const { return buf_.data() + offset; }
    void truncate(std::size_t size) { size_ = size; }
    // Moves `[at, size)` right by `n` bytes and returns the freed gap.
    std::uint8_t* open_gap(std::size_t at, std::size_t n) {
        const std::size_t tail = size_ - at;
        grow(n);
        std::memmove(buf_.data() + at + n, buf_.data() + at, tail);
        return buf_.data() + at;
    }
    Bytes take() {
        buf_.resize(size_);
        return std::move(buf_);
    }

private:
    Bytes buf_;
    std::size_t size_ = 0;
};

// One map entry already written to the output, as offsets from the map's first entry.
struct EntrySpan {
    std::size_t key = 0;    // start of the encoded key
    std::size_t value = 0;  // start of the value = end of the key
    std::size_t end = 0;
};

// Transcodes one item, mirroring `read_value_tree` (tags dropped, undefined as null,
// the reader's depth budget) followed by the canonicaliser and the value writer. Every
// `false` means "leave it to the tree route", whatever the reason.
class Transcoder {
public:
    Transcoder(std::span<const std::uint8_t> input, CanonicalProfile profile)
        : reader_(input), profile_(profile), out_(input.size()), levels_(schema_base::DEPTH_BUDGET + 1) {}

    bool run() { return item(0) && reader_.finish(); }
    Bytes take() { return out_.take(); }

private:
    bool text_profile() const { return profile_ == CanonicalProfile::Text; }
    bool strict_profile() const { return profile_ == CanonicalProfile::Strict; }

    void text(std::string_view s) {
        out_.head(3, s.size());
        out_.bytes(s.data(), s.size());
    }

    bool item(std::size_t depth) {
        Item it;
        if (!reader_.next(it)) return false;
        switch (it.kind) {
            case ItemKind::Unsigned: out_.head(0, it.arg); break;
            case ItemKind::Negative: out_.head(1, it.arg); break;
            case ItemKind::Text: text(it.str); break;
            case ItemKind::Bool: out_.byte(it.arg != 0 ? 0xf5 : 0xf4); break;
            case ItemKind::Null: out_.byte(0xf6); break;
            case ItemKind::Bytes:
                if (strict_profile()) return false;
                if (text_profile()) {
                    text(text::base64(it.str));
                } else {
                    out_.head(2, it.str.size());
                    out_.bytes(it.str.data(), it.str.size());
                }
                break;
            case ItemKind::Float:
                if (strict_profile()) return false;
                floating(it.f);
                break;
            case ItemKind::Array:
                if (!array(it, depth)) return false;
                break;
            case ItemKind::Map:
                if (!map(it, depth)) return false;
                break;
        }
        reader_.leave(it.tags);
        return true;
    }

    void floating(double f) {
        if (!text_profile()) {
            out_.float64(f == 0 ? 0.0 : f);  // every NaN is written alike
        } else if (std::isnan(f)) {
            text("NaN");
        } else if (std::isinf(f)) {
            text(f > 0 ? "Infinity" : "-Infinity");
        } else {
            text(decimal_text(f == 0 ? 0.0 : f));
        }
    }

    bool array(const Item& it, std::size_t depth) {
        if (!reader_.enter()) return false;
        const std::size_t start = out_.size();
        if (!it.indefinite) out_.head(4, it.arg);
        std::uint64_t count = 0;
        schema_base::Seq seq = CborReader::seq_of(it);
        for (;;) {
            const int more = reader_.seq_next(seq, false);
            if (more < 0) return false;
            if (more == 0) break;
            if (!item(depth + 1)) return false;
            ++count;
        }
        if (it.indefinite) insert_head(start, 4, count);
        reader_.leave();
        return true;
    }

    // Entries are written where they stand, then put in order of their encoded keys;
    // null entries leave (after the duplicate check, which counts them).
    bool map(const Item& it, std::size_t depth) {
        if (!reader_.enter()) return false;
        const std::size_t start = out_.size();
        auto& spans = levels_[depth];
        spans.clear();
        schema_base::Seq seq = CborReader::seq_of(it);
        for (;;) {
            const int more = reader_.seq_next(seq, true);
            if (more < 0) return false;
            if (more == 0) break;
            Item key;
            if (!reader_.next(key)) return false;
            if (key.kind != ItemKind::Text) return false;
            reader_.leave(key.tags);
            EntrySpan span;
            span.key = out_.size() - start;
            text(key.str);
            span.value = out_.size() - start;
            if (!item(depth + 1)) return false;
            span.end = out_.size() - start;
            // `spans` stays valid: deeper maps use other levels.
            levels_[depth].push_back(span);
        }
        reader_.leave();
        return finish_map(start, spans);
    }

    bool finish_map(std::size_t start, std::vector<EntrySpan>& spans) {
        const std::uint8_t* base = out_.at(start);
        const auto key_less = [base](const EntrySpan& a, const EntrySpan& b) {
            const std::size_t la = a.value - a.key, lb = b.value - b.key;
            const std::uint8_t* pa = base + a.key;
            const std::uint8_t* pb = base + b.key;
            for (std::size_t i = 0, n = std::min(la, lb); i < n; ++i) {
                if (pa[i] != pb[i]) return pa[i] < pb[i];
            }
            return la < lb;
        };
        const auto is_null = [](const std::uint8_t* region, const EntrySpan& e) {
            return e.end - e.value == 1 && region[e.value] == 0xf6;
        };

        bool in_order = true;
        std::size_t nulls = 0;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (i > 0 && !key_less(spans[i - 1], spans[i])) in_order = false;
            if (is_null(base, spans[i])) ++nulls;
        }
        if (in_order && nulls == 0) {
            insert_head(start, 5, spans.size());
            return true;
        }
        if (!in_order) {
            std::sort(spans.begin(), spans.end(), key_less);
            for (std::size_t i = 1; i < spans.size(); ++i) {
                if (!key_less(spans[i - 1], spans[i])) return false;  // a key twice: the tree route reports it
            }
        }
        const std::size_t length = out_.size() - start;
        scratch_.resize(length);
        std::memcpy(scratch_.data(), base, length);
        out_.truncate(start);
        out_.head(5, spans.size() - nulls);
        for (const auto& e : spans) {
            if (!is_null(scratch_.data(), e)) out_.bytes(scratch_.data() + e.key, e.end - e.key);
        }
        return true;
    }

    // A container's head goes in front of its already written content.
    void insert_head(std::size_t at, std::uint8_t major, std::uint64_t count) {
        std::uint8_t b[9];
        const std::size_t n = schema_base::encode_head(major, count, b);
        std::memcpy(out_.open_gap(at, n), b, n);
    }

    CborReader reader_;
    CanonicalProfile profile_;
    Output out_;
    Bytes scratch_;
    std::vector<std::vector<EntrySpan>> levels_;  // entry spans of the open map at each depth
};

}  // namespace

CanonicalResult<Bytes> canonical_bytes_by_tree(std::span<const std::uint8_t> cbor, CanonicalProfile profile) {
    auto value = schema_base::decode_value(cbor, false);
    if (!value) return std::unexpected(Error::cbor(value.error().display()));
    auto canonical = canonicalize(std::move(*value), profile);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return canonical_cbor::encode_value(*canonical);
}

std::optional<Bytes> canonical_bytes_direct(std::span<const std::uint8_t> cbor, CanonicalProfile profile) {
    Transcoder t(cbor, profile);
    if (!t.run()) return std::nullopt;
    return t.take();
}

CanonicalResult<Bytes> canonical_bytes(std::span<const std::uint8_t> cbor, CanonicalProfile profile) {
    if (auto direct = canonical_bytes_direct(cbor, profile)) return std::move(*direct);
    return canonical_bytes_by_tree(cbor, profile);
}

}  // namespace morvane::canonical_cbor
