#include "schema_base/sorting_transcoder.hpp"

#include <algorithm>
#include <vector>

namespace morvane::schema_base {
namespace {

// One map entry already written, as offsets into the output.
struct SortedEntry {
    std::size_t key = 0;
    std::size_t value = 0;  // end of the key
    std::size_t end = 0;
    bool float_key = false;  // then `f` is the key as read: equal floats count as one key
    double f = 0;
};

// Working space kept between items of one thread, so that transcoding many small items
// does not allocate it again for each. A transcoder takes it and gives it back; one
// started while another holds it starts empty.
struct TranscoderSpace {
    std::vector<std::vector<SortedEntry>> levels;  // the entries of the open map at each depth
    Bytes scratch;
};
thread_local TranscoderSpace transcoder_space;

class Transcoder {
public:
    Transcoder(CborReader& r, const TranscodePolicy& policy, TranscodeOutput& out) : r_(r), policy_(policy), out_(out) {
        std::swap(levels_, transcoder_space.levels);
        std::swap(scratch_, transcoder_space.scratch);
    }
    ~Transcoder() {
        std::swap(levels_, transcoder_space.levels);
        std::swap(scratch_, transcoder_space.scratch);
    }
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    bool item(std::size_t depth) {
        Item it;
        if (!r_.next(it)) return false;
        switch (it.kind) {
            case ItemKind::Unsigned: out_.head(0, it.arg); break;
            case ItemKind::Negative: out_.head(1, it.arg); break;
            case ItemKind::Text: out_.text(it.str); break;
            case ItemKind::Bool: out_.byte(it.arg != 0 ? 0xf5 : 0xf4); break;
            case ItemKind::Null: out_.byte(0xf6); break;
            case ItemKind::Bytes:
                if (policy_.byte_string != nullptr) {
                    if (!policy_.byte_string(out_, it.str, policy_.context)) return false;
                } else {
                    out_.head(2, it.str.size());
                    out_.bytes(it.str.data(), it.str.size());
                }
                break;
            case ItemKind::Float:
                if (policy_.floating != nullptr) {
                    if (!policy_.floating(out_, it.f, policy_.context)) return false;
                } else {
                    out_.float64(it.f);
                }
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
    // A container's head goes in front of its already written content.
    void insert_head(std::size_t at, std::uint8_t major, std::uint64_t count) {
        std::uint8_t b[9];
        const std::size_t n = encode_head(major, count, b);
        std::memcpy(out_.open_gap(at, n), b, n);
    }

    bool array(const Item& it, std::size_t depth) {
        if (!r_.enter()) return false;
        // A definite array keeps its count: its head goes first. An indefinite one gets
        // its head in front once the count is known.
        const std::size_t start = out_.size();
        if (!it.indefinite) out_.head(4, it.arg);
        std::uint64_t count = 0;
        Seq seq = CborReader::seq_of(it);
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
        // when they need sorting, lose repeats or nulls, or when the map was indefinite.
        const std::size_t start = out_.size();
        if (!it.indefinite) out_.head(5, it.arg);
        if (levels_.size() <= depth) levels_.resize(depth + 1);
        levels_[depth].clear();
        Seq seq = CborReader::seq_of(it);
        for (;;) {
            const int more = r_.seq_next(seq, true);
            if (more < 0) return false;
            if (more == 0) break;
            SortedEntry e;
            e.key = out_.size();
            if (!policy_.any_keys) {
                Item key;
                if (!r_.next(key)) return false;
                if (key.kind != ItemKind::Text) return false;
                r_.leave(key.tags);
                out_.text(key.str);
            } else if (!item(depth + 1)) {
                return false;
            }
            e.value = out_.size();
            const std::uint8_t first = *out_.at(e.key);
            if (first >= 0xf9 && first <= 0xfb) {
                e.float_key = true;
                e.f = last_float_;
            }
            if (!item(depth + 1)) return false;
            e.end = out_.size();
            levels_[depth].push_back(e);  // deeper maps use the levels below
        }
        r_.leave();
        return finish_map(start, !it.indefinite, levels_[depth]);
    }

    // Sorts the entries by their encoded keys (the canonical order of shortest-head
    // encodings), settles repeats and nulls by the policy, and writes the head for what
    // is kept. `headed` when a head for their number is already in front of them.
    bool finish_map(std::size_t start, bool headed, std::vector<SortedEntry>& entries) {
        const std::uint8_t* base = out_.at(0);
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
        const auto is_null = [base](const SortedEntry& e) { return e.end - e.value == 1 && base[e.value] == 0xf6; };

        bool sorted = true;
        bool nulls = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0 && sorted) sorted = key_less(entries[i - 1], entries[i]) && !key_equal(entries[i - 1], entries[i]);
            if (policy_.drop_null_entries && !nulls) nulls = is_null(entries[i]);
        }
        if (sorted && !nulls) {
            if (!headed) insert_head(start, 5, entries.size());
            return true;
        }
        if (!sorted) {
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
                if (kept > 0 && key_equal(entries[kept - 1], entries[i])) {
                    if (!policy_.last_repeat_wins) return false;
                    entries[kept - 1] = entries[i];
                } else {
                    entries[kept++] = entries[i];
                }
            }
            entries.resize(kept);
        }
        if (policy_.drop_null_entries) std::erase_if(entries, is_null);
        scratch_.clear();
        std::uint8_t b[9];
        const std::size_t n = encode_head(5, entries.size(), b);
        scratch_.insert(scratch_.end(), b, b + n);
        for (const SortedEntry& e : entries) scratch_.insert(scratch_.end(), base + e.key, base + e.end);
        out_.truncate(start);
        out_.bytes(scratch_.data(), scratch_.size());
        return true;
    }

    CborReader& r_;
    const TranscodePolicy& policy_;
    TranscodeOutput& out_;
    std::vector<std::vector<SortedEntry>> levels_;
    Bytes scratch_;
    double last_float_ = 0;
};

}  // namespace

bool transcode_sorted(CborReader& r, const TranscodePolicy& policy, TranscodeOutput& out) {
    return Transcoder(r, policy, out).item(0);
}

}  // namespace morvane::schema_base
