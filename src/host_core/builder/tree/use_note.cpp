/*
 * Brackets the daemon's uses of its work trees with a digest taken at the end of one and compared
 * at the start of the next. Both public calls build their list of trees with the same helper and
 * hash them with the same walk, so a digest differs only when the walk saw something different.
 * begin_use removes the notes it has compared and end_use writes new ones, so the two must be
 * called in pairs with the same use and slot count.
 */
#include "host_core/builder/tree/use_note.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "host_core/builder/tree/borrowed_objects.hpp"
#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/git_dir.hpp"
#include "host_core/sha256.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// `record` is the bare name of the note: recorded_digest takes it as it is, while writing and
// removing pass it through digest_record.
struct UsedTree {
    fs::path tree;
    Names names;
    std::string record;
};

// The checkouts' files have one name each; the builder-loop's target holds cargo's second
// names of its products and build scripts, inside it.
std::vector<UsedTree> used_trees(const BuilderPaths& paths, TreeUse use, std::uint32_t cargo_slots) {
    std::vector<UsedTree> trees;
    // A count of 0 is taken as 1, so builder/repo is in the list whatever the count; 3 gives slots
    // 0, 1 and 2.
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(cargo_slots, 1); ++slot) {
        trees.push_back({paths.slot_repo(slot), Names::one, checkout_use_record(slot)});
    }
    // A checkout use leaves the target out, so the target's note stays until the builder-loop next
    // begins.
    if (use == TreeUse::builder_loop) trees.push_back({paths.target, Names::within, std::string(LOOP_TARGET_USE)});
    return trees;
}

struct Sight {
    std::string digest;
    bool empty = true;  // nothing below the tree itself
};

Result<Sight> look(const BuilderPaths& paths, const UsedTree& used) {
    Sha256 digest;
    Sight sight;
    // The entries go into one running hash, so the digest depends on their order as well as their
    // content.
    const SeenSink add = [&](const SeenEntry& entry) {
        digest.update(seen_text(entry));
        // The tree's own entry is hashed too, but does not count as content.
        if (entry.path != ".") sight.empty = false;
    };
    if (auto walked = check_tree(paths.work_dir, used.tree.lexically_relative(paths.work_dir), used.names, add);
        !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    sight.digest = digest.hex();
    return sight;
}

// The objects each checkout borrows made the daemon's (borrowed_objects.hpp), all of them
// whatever one held; fails naming the first that were not.
Status own_objects(const BuilderPaths& paths, std::uint32_t cargo_slots) {
    std::optional<std::string> found;
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(cargo_slots, 1); ++slot) {
        auto owned = own_borrowed_objects(paths, paths.slot_repo(slot));
        if (!owned) return std::unexpected(std::move(owned.error()));
        // A later finding does not replace the first, and the loop goes on; only an error ends it
        // early.
        if (*owned && !found) found = std::move(*owned);
    }
    if (found) return schema_error::fail(std::move(*found));
    return {};
}

}  // namespace

// Slot 0 gives "repo-use", slot 2 "repo-s2-use".
std::string checkout_use_record(std::uint32_t slot) {
    return slot == 0 ? std::string(REPO_USE) : fmt::format("repo-s{}-use", slot);
}

Status begin_use(const BuilderPaths& paths, TreeUse use, std::uint32_t cargo_slots) {
    if (auto own = check_git_dirs(paths, cargo_slots); !own) return own;
    const auto trees = used_trees(paths, use, cargo_slots);
    for (const auto& used : trees) {
        auto sight = look(paths, used);
        if (!sight) return std::unexpected(std::move(sight.error()));
        auto note = recorded_digest(paths, used.record);
        if (!note) return std::unexpected(std::move(note.error()));
        // An empty tree without a note passes both tests; an empty one with a note must still
        // match it.
        if (!*note && !sight->empty) {
            return schema_error::fail(
                fmt::format("no record of how the daemon's last use of {} ended", path_text(used.tree)));
        }
        if (*note && **note != sight->digest) {
            return schema_error::fail(
                fmt::format("{} changed since the daemon's last use of it ended", path_text(used.tree)));
        }
    }
    if (auto owned = own_objects(paths, cargo_slots); !owned) return owned;
    // A loop of its own, after every check: when slot 1 is refused, slot 0 still has its note.
    for (const auto& used : trees) {
        if (auto removed = remove_record(paths, digest_record(used.record)); !removed) return removed;
    }
    return {};
}

Status end_use(const BuilderPaths& paths, TreeUse use, std::uint32_t cargo_slots) {
    // Objects borrowed from elsewhere during the use are never vouched for.
    if (auto owned = own_objects(paths, cargo_slots); !owned) return owned;
    // A git directory with more in it than git makes is never vouched for.
    if (auto own = check_git_dirs(paths, cargo_slots); !own) return own;
    for (const auto& used : used_trees(paths, use, cargo_slots)) {
        auto sight = look(paths, used);
        if (!sight) return std::unexpected(std::move(sight.error()));
        if (auto noted = write_record(paths, digest_record(used.record), sight->digest + "\n"); !noted) return noted;
    }
    return {};
}

}  // namespace morvane::host_core::builder
