#include "schema_data_pipeline/sorted_item.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::Bytes;
using schema_base::CborReader;
using schema_base::Item;
using schema_base::ItemKind;

// One map entry already written, as offsets into the output.
struct SortedEntry {
    std::size_t key = 0;
    std::size_t value = 0;  // end of the key
    std::size_t end = 0;
    bool float_key = false;  // then `f` is the key as read: equal floats count as one key
    double f = 0;
};

// Working space kept between items of one thread, so that reading many small items does
// not allocate it again for each. A sorter takes it and gives it back; one started while
// another holds it starts empty.
struct SorterSpace {
    std::vector<std::vector<SortedEntry>> levels;
    Bytes scratch;
};
thread_local SorterSpace sorter_space;

class Sorter {
public:
    Sorter(CborReader& r, Bytes& out) : r_(r), out_(out) {
        std::swap(levels_, sorter_space.levels);
        std::swap(scratch_, sorter_space.scratch);
    }
    ~Sorter() {
        std::swap(levels_, sorter_space.levels);
        std::swap(scratch_, sorter_space.scratch);
    }
    Sorter(const Sorter&) = delete;
    Sorter& operator=(const Sorter&) = delete;

    bool item(std::size_t depth) {
        Item it;
        if (!r_.next(it)) return false;
        switch (it.kind) {
            case ItemKind::Unsigned: schema_base::append_head(out_, 0, it.arg); break;
            case ItemKind::Negative: schema_base::append_head(out_, 1, it.arg); break;
            case ItemKind::Bytes: string(2, it.str); break;
            case ItemKind::Text: string(3, it.str); break;
            case ItemKind::Bool: out_.push_back(it.arg != 0 ? 0xf5 : 0xf4); break;
            case ItemKind::Null: out_.push_back(0xf6); break;
            case ItemKind::Float:
                schema_base::append_float64(out_, it.f);
                last_float_ = it.f;
                break;
            case ItemKind::Array:
                if (!array(it, depth)) return false;
                break;
            case ItemKind::Map:
                if (!map(it, depth)) return false;
                break;
        }
        r_.leave(it.tags);
        return true;
    }

private:
    void string(std::uint8_t major, std::string_view s) {
        schema_base::append_head(out_, major, s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }

    // The head goes in front of the content once the count is known.
    void insert_head(std::size_t at, std::uint8_t major, std::uint64_t count) {
        std::uint8_t b[9];
        const std::size_t n = schema_base::encode_head(major, count, b);
        out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at), b, b + n);
    }

    bool array(const Item& it, std::size_t depth) {
        if (!r_.enter()) return false;
        // A definite array keeps its count: its head goes first. An indefinite one gets
        // its head in front once the count is known.
        const std::size_t start = out_.size();
        if (!it.indefinite) schema_base::append_head(out_, 4, it.arg);
        std::uint64_t count = 0;
        schema_base::Seq seq = CborReader::seq_of(it);
        for (;;) {
            const int more = r_.seq_next(seq, false);
            if (more < 0) return false;
            if (more == 0) break;
            if (!item(depth + 1)) return false;
            ++count;
        }
        if (it.indefinite) insert_head(start, 4, count);
        r_.leave();
        return true;
    }

    bool map(const Item& it, std::size_t depth) {
        if (!r_.enter()) return false;
        // The entries go after a head for the count read; `finish_map` rewrites the map
        // when they need sorting or lose repeats, or when the map was indefinite.
        const std::size_t start = out_.size();
        if (!it.indefinite) schema_base::append_head(out_, 5, it.arg);
        if (levels_.size() <= depth) levels_.resize(depth + 1);
        levels_[depth].clear();
        schema_base::Seq seq = CborReader::seq_of(it);
        for (;;) {
            const int more = r_.seq_next(seq, true);
            if (more < 0) return false;
            if (more == 0) break;
            SortedEntry e;
            e.key = out_.size();
            if (!item(depth + 1)) return false;
            e.value = out_.size();
            if (out_[e.key] >= 0xf9 && out_[e.key] <= 0xfb) {
                e.float_key = true;
                e.f = last_float_;
            }
            if (!item(depth + 1)) return false;
            e.end = out_.size();
            levels_[depth].push_back(e);  // deeper maps use the levels below
        }
        finish_map(start, !it.indefinite, levels_[depth]);
        r_.leave();
        return true;
    }

    // Sorts the entries by their encoded keys (the canonical order of shortest-head
    // encodings), keeps the last of equal keys, and writes the head for what is kept.
    // `headed` when a head for their number is already in front of them.
    void finish_map(std::size_t start, bool headed, std::vector<SortedEntry>& entries) {
        const std::uint8_t* base = out_.data();
        const auto key_less = [base](const SortedEntry& a, const SortedEntry& b) {
            const std::size_t la = a.value - a.key, lb = b.value - b.key;
            const int c = std::memcmp(base + a.key, base + b.key, std::min(la, lb));
            return c != 0 ? c < 0 : la < lb;
        };
        // As the generic value compares keys: floats by their bits or by value.
        const auto key_equal = [base](const SortedEntry& a, const SortedEntry& b) {
            if (a.float_key && b.float_key) return std::memcmp(&a.f, &b.f, sizeof a.f) == 0 || a.f == b.f;
            if (a.float_key != b.float_key) return false;
            return a.value - a.key == b.value - b.key && std::memcmp(base + a.key, base + b.key, a.value - a.key) == 0;
        };
        bool sorted = true;
        for (std::size_t i = 1; i < entries.size() && sorted; ++i) {
            sorted = key_less(entries[i - 1], entries[i]) && !key_equal(entries[i - 1], entries[i]);
        }
        if (sorted) {
            if (!headed) insert_head(start, 5, entries.size());
            return;
        }
        // Stable, so that of equal keys the last one read stays last. Maps are small:
        // insertion sort, without the buffer a merge sort takes.
        if (entries.size() <= 32) {
            for (std::size_t i = 1; i < entries.size(); ++i) {
                const SortedEntry e = entries[i];
                std::size_t j = i;
                for (; j > 0 && key_less(e, entries[j - 1]); --j) entries[j] = entries[j - 1];
                entries[j] = e;
            }
        } else {
            std::stable_sort(entries.begin(), entries.end(), key_less);
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (kept > 0 && key_equal(entries[kept - 1], entries[i])) entries[kept - 1] = entries[i];
            else entries[kept++] = entries[i];
        }
        entries.resize(kept);
        scratch_.clear();
        std::uint8_t b[9];
        const std::size_t n = schema_base::encode_head(5, kept, b);
        scratch_.insert(scratch_.end(), b, b + n);
        for (const SortedEntry& e : entries) scratch_.insert(scratch_.end(), base + e.key, base + e.end);
        out_.resize(start);
        out_.insert(out_.end(), scratch_.begin(), scratch_.end());
    }

    CborReader& r_;
    Bytes& out_;
    std::vector<std::vector<SortedEntry>> levels_;
    Bytes scratch_;
    double last_float_ = 0;
};

}  // namespace

bool read_sorted_item(CborReader& r, Bytes& out) { return Sorter(r, out).item(0); }

}  // namespace morvane::schema_data_pipeline
