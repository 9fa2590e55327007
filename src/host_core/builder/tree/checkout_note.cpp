#include "host_core/builder/tree/checkout_note.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// Every entry of the checkout as a walk sees it now, in the order of their paths.
Result<std::vector<SeenEntry>> walk(const fs::path& work_dir, const fs::path& checkout) {
    std::vector<SeenEntry> entries;
    const SeenSink keep = [&](const SeenEntry& entry) { entries.push_back(entry); };
    if (auto walked = check_tree(work_dir, checkout.lexically_relative(work_dir), Names::one, keep); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    std::sort(entries.begin(), entries.end(), [](const SeenEntry& a, const SeenEntry& b) { return a.path < b.path; });
    return entries;
}

}  // namespace

Result<CheckoutNote> CheckoutNote::take(const BuilderPaths& paths, fs::path checkout) {
    auto entries = walk(paths.work_dir, checkout);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return CheckoutNote(paths, std::move(checkout), std::move(*entries));
}

Status CheckoutNote::unchanged() const {
    auto now = walk(work_dir_, checkout_);
    if (!now) return std::unexpected(std::move(now.error()));
    const auto shown = [&](const SeenEntry& entry) {
        return path_text(entry.path == "." ? checkout_ : checkout_ / entry.path);
    };
    // Named: the first entry whose content changed (another file in its place, other bytes
    // or a new write), else the first that changed at all (a mode, a name added elsewhere).
    std::optional<std::string> content;
    std::optional<std::string> other;
    auto noted = entries_.begin();
    auto seen = now->begin();
    while (!content && (noted != entries_.end() || seen != now->end())) {
        if (seen == now->end() || (noted != entries_.end() && noted->path < seen->path)) {
            content = fmt::format("{} was removed since git checked out {}", shown(*noted), path_text(checkout_));
        } else if (noted == entries_.end() || seen->path < noted->path) {
            content = fmt::format("{} was added since git checked out {}", shown(*seen), path_text(checkout_));
        } else {
            if (*noted != *seen) {
                // A directory's own times move with its entries, which are named themselves.
                const bool written = noted->ino != seen->ino ||
                                     (!S_ISDIR(seen->mode) && (noted->size != seen->size ||
                                                               noted->mtime_sec != seen->mtime_sec ||
                                                               noted->mtime_nsec != seen->mtime_nsec));
                std::optional<std::string>& finding = written ? content : other;
                if (!finding) finding = fmt::format("{} changed since git checked it out", shown(*seen));
            }
            ++noted;
            ++seen;
        }
    }
    if (content) return schema_error::fail(std::move(*content));
    if (other) return schema_error::fail(std::move(*other));
    return {};
}

}  // namespace morvane::host_core::builder
