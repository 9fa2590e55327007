#include "host_core/builder/tree/crate_sources.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/remove_tree.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// Each directory of the cargo home walked, and where in it lie the sources cargo builds
// from: git dependencies' checkouts, registries' unpacked crates and their archives.
struct SourceDir {
    std::string_view name;
    std::array<std::string_view, 2> kept;
};
constexpr std::array<SourceDir, 2> SOURCE_DIRS{{{"git", {"checkouts/", "checkouts/"}},
                                                {"registry", {"src/", "cache/"}}}};

// Where a checkout's objects lie, hard links to git/db's packs.
constexpr std::string_view CHECKOUT_OBJECTS = "/.git/objects/";

bool kept_below(const SourceDir& dir, std::string_view path) {
    for (const std::string_view prefix : dir.kept) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

Result<CrateSources> CrateSources::walk(const BuilderPaths& paths) {
    const fs::path home = paths.cargo_home().lexically_relative(paths.work_dir);
    std::map<std::string, SeenEntry> files;
    for (const SourceDir& dir : SOURCE_DIRS) {
        const SeenSink keep = [&](const SeenEntry& entry) {
            if (S_ISDIR(entry.mode) || !kept_below(dir, entry.path)) return;
            SeenEntry kept = entry;
            kept.path = fmt::format("{}/{}", dir.name, entry.path);
            // cargo's next clone from db, or its fetch into db, gives these names or takes
            // them away.
            if (kept.path.find(CHECKOUT_OBJECTS) != std::string::npos) {
                kept.links = 0;
                kept.ctime_sec = 0;
                kept.ctime_nsec = 0;
            }
            files.emplace(kept.path, std::move(kept));
        };
        if (auto walked = check_tree(paths.work_dir, home / dir.name, Names::within, keep); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
    }
    return CrateSources(std::move(files));
}

Status CrateSources::again(const BuilderPaths& paths) {
    auto now = walk(paths);
    if (!now) return std::unexpected(std::move(now.error()));
    // A file removed or rewritten is named before one whose mode, owner or names alone
    // changed: a `chmod -R` through another name changes every file there.
    std::optional<std::pair<std::string, std::string_view>> first;
    for (const auto& [path, seen] : files_) {
        const auto found = now->files_.find(path);
        if (found == now->files_.end()) {
            first.emplace(path, "removed");
            break;
        }
        const SeenEntry& is = found->second;
        if (is.ino != seen.ino || is.size != seen.size || is.mtime_sec != seen.mtime_sec ||
            is.mtime_nsec != seen.mtime_nsec) {
            first.emplace(path, "rewritten");
            break;
        }
        if (is != seen && !first) first.emplace(path, "changed");
    }
    if (first) {
        return schema_error::fail(fmt::format("crate source {} was {} since the builder-loop's last walk of them",
                                              path_text(paths.cargo_home() / first->first), first->second));
    }
    files_ = std::move(now->files_);
    return {};
}

Status empty_crate_sources(const BuilderPaths& paths, std::string_view reason) {
    struct stat info {};
    if (::lstat(paths.cargo_home().c_str(), &info) != 0 && errno == ENOENT) return {};
    auto home = open_private_dir(paths.work_dir, paths.cargo_home().lexically_relative(paths.work_dir), false);
    if (!home) return std::unexpected(std::move(home.error()));
    for (const SourceDir& dir : SOURCE_DIRS) {
        const std::string name(dir.name);
        if (::fstatat(home->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        MORVANE_WARN("home builder emptied its cargo home's crate sources before starting its builder-loop",
                     {{"directory", path_text(paths.cargo_home() / name)}, {"reason", std::string(reason)}});
        if (auto removed = remove_tree(home->get(), name, paths.cargo_home() / name); !removed) return removed;
    }
    return {};
}

}  // namespace morvane::host_core::builder
