#include "host_core/builder/tree/target_note.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/remove_tree.hpp"
#include "host_core/os_error.hpp"
#include "host_core/sha256.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

fs::path below_work(const BuilderPaths& paths) { return paths.build_target().lexically_relative(paths.work_dir); }

constexpr std::string_view NEVER_ENDED = "no record of how the daemon's last build there ended";
constexpr std::string_view NO_SOURCES_NOTE = "no record of how the daemon's last build ended";

// What cargo unpacks into its home once and builds from again whenever a dependency is to
// be built anew: git dependencies' repositories and checkouts, registries' indexes,
// archives and unpacked sources.
constexpr std::array<std::string_view, 2> CRATE_SOURCES = {"git", "registry"};

fs::path cargo_below(const BuilderPaths& paths) { return paths.cargo_home().lexically_relative(paths.work_dir); }

// Removes everything in the target, never through a link, with a warning giving `reason`
// when there was anything.
Status empty_target(const BuilderPaths& paths, std::string_view reason) {
    auto target = open_private_dir(paths.work_dir, below_work(paths), true);
    if (!target) return std::unexpected(std::move(target.error()));
    auto names = dir_entries(target->get());
    if (!names) {
        return std::unexpected(schema_error::context_error(
            last_error(), fmt::format("remove the content of {}", path_text(paths.build_target()))));
    }
    if (names->empty()) return {};
    MORVANE_WARN("home builder emptied its cargo target directory before building",
                 {{"directory", path_text(paths.build_target())},
                  {"reason", std::string(reason)}});
    for (const auto& name : *names) {
        if (auto removed = remove_tree(target->get(), name, paths.build_target() / name); !removed) return removed;
    }
    return {};
}

// Walks the target (check_tree, every name within it), each entry to `also` as well, and
// gives the SHA-256 of what it saw.
Result<std::string> walk_target(const BuilderPaths& paths, const SeenSink& also) {
    Sha256 digest;
    const SeenSink add = [&](const SeenEntry& entry) {
        digest.update(seen_text(entry));
        if (also) also(entry);
    };
    if (auto walked = check_tree(paths.work_dir, below_work(paths), Names::within, add); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    return digest.hex();
}

// A file of the target, of one name or of two inside it (a build script and its twin).
bool regular_file(const SeenEntry& entry) { return S_ISREG(entry.mode); }

// The birth time of the file at `path` when it is still the one numbered `ino` and the
// file system keeps one: nobody can set it, and a file moved keeps it.
std::optional<Birth> birth(const fs::path& path, std::uint64_t ino) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
    if ((info.stx_mask & STATX_BTIME) == 0 || info.stx_ino != ino) return std::nullopt;
    return Birth{static_cast<std::int64_t>(info.stx_btime.tv_sec), info.stx_btime.tv_nsec};
}

// Walks the crate sources of the cargo home (check_tree, every name within each directory)
// and gives the SHA-256 of what it saw.
Result<std::string> sources_digest(const BuilderPaths& paths) {
    Sha256 digest;
    for (const std::string_view name : CRATE_SOURCES) {
        digest.update(fmt::format("{}\n", name));
        const SeenSink add = [&](const SeenEntry& entry) { digest.update(seen_text(entry)); };
        if (auto walked = check_tree(paths.work_dir, cargo_below(paths) / name, Names::within, add); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
    }
    return digest.hex();
}

// Removes the crate sources of the cargo home, never through a link, with a warning giving
// `reason` for each directory there was; cargo fetches and unpacks again what it needs.
Status empty_sources(const BuilderPaths& paths, std::string_view reason) {
    struct stat info {};
    if (::lstat(paths.cargo_home().c_str(), &info) != 0 && errno == ENOENT) return {};
    auto home = open_private_dir(paths.work_dir, cargo_below(paths), false);
    if (!home) return std::unexpected(std::move(home.error()));
    for (const std::string_view name : CRATE_SOURCES) {
        const fs::path dir = paths.cargo_home() / name;
        if (::fstatat(home->get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        MORVANE_WARN("home builder emptied its cargo home's crate sources before building",
                     {{"directory", path_text(dir)}, {"reason", std::string(reason)}});
        if (auto removed = remove_tree(home->get(), std::string(name), dir); !removed) return removed;
    }
    return {};
}

// Right before a build: the crate sources must be as the daemon's last build left them,
// else they are emptied; either way the note goes until the build ends.
Status hold_sources(const BuilderPaths& paths) {
    auto note = recorded_digest(paths, CARGO_SOURCES);
    if (!note) return std::unexpected(std::move(note.error()));
    std::optional<std::string> changed;
    if (!*note) {
        changed = NO_SOURCES_NOTE;
    } else if (auto digest = sources_digest(paths); !digest) {
        changed = digest.error().display();
    } else if (*digest != **note) {
        changed = "changed since the daemon's last build ended";
    }
    if (changed) {
        if (auto emptied = empty_sources(paths, *changed); !emptied) return emptied;
    }
    return remove_record(paths, digest_record(CARGO_SOURCES));
}

}  // namespace

Result<std::string> target_digest(const BuilderPaths& paths) { return walk_target(paths, {}); }

Status check_target_note(const BuilderPaths& paths, std::string_view digest) {
    auto note = recorded_digest(paths, TARGET_BUILD);
    if (!note) return std::unexpected(std::move(note.error()));
    if (!*note || **note == digest) return {};
    return schema_error::fail(
        fmt::format("{} changed since the daemon's last build there ended", path_text(paths.build_target())));
}

Result<TargetBuild> TargetBuild::begin(const BuilderPaths& paths) {
    auto note = recorded_digest(paths, TARGET_BUILD);
    if (!note) return std::unexpected(std::move(note.error()));
    if (!*note) return afresh(paths, std::string(NEVER_ENDED));
    std::unordered_map<std::string, SeenEntry> found;
    std::unordered_map<std::uint64_t, Birth> born;
    const SeenSink keep = [&](const SeenEntry& entry) {
        if (!regular_file(entry)) return;
        found.emplace(entry.path, entry);
        if (auto at = birth(paths.build_target() / entry.path, entry.ino)) born.emplace(entry.ino, *at);
    };
    auto digest = walk_target(paths, keep);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (auto same = check_target_note(paths, *digest); !same) return std::unexpected(std::move(same.error()));
    if (auto removed = remove_record(paths, digest_record(TARGET_BUILD)); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    if (auto held = hold_sources(paths); !held) return std::unexpected(std::move(held.error()));
    return TargetBuild(paths, std::move(found), std::move(born));
}

Result<TargetBuild> TargetBuild::afresh(const BuilderPaths& paths, std::string reason) {
    if (auto removed = remove_record(paths, digest_record(TARGET_BUILD)); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    if (auto emptied = empty_target(paths, reason); !emptied) return std::unexpected(std::move(emptied.error()));
    if (auto held = hold_sources(paths); !held) return std::unexpected(std::move(held.error()));
    return TargetBuild(paths, {}, {});
}

void TargetBuild::forget(const std::function<bool(std::string_view)>& made_again) {
    std::erase_if(found_, [&](const auto& entry) { return made_again(entry.first); });
}

Result<std::optional<std::string>> TargetBuild::end() const {
    std::optional<std::string> moved;
    std::optional<std::string> rewritten;
    // Every file the build found, by its number: one of them at a path it was not found at
    // was moved there (over another, say), which cargo never does with what it keeps.
    std::unordered_multimap<std::uint64_t, std::string_view> found_at;
    for (const auto& [path, was] : found_) found_at.emplace(was.ino, path);
    const auto found_elsewhere = [&](const SeenEntry& entry) {
        const auto [first, last] = found_at.equal_range(entry.ino);
        if (first == last || std::any_of(first, last, [&](const auto& at) { return at.second == entry.path; })) {
            return false;
        }
        // Unless it was born at another time: a file cargo made anew, given the number of
        // one it removed.
        const auto was_born = born_.find(entry.ino);
        if (was_born == born_.end()) return true;
        const auto now_born = birth(paths_.build_target() / entry.path, entry.ino);
        return !now_born || *now_born == was_born->second;
    };
    const SeenSink look = [&](const SeenEntry& entry) {
        if (moved || !regular_file(entry)) return;
        if (found_elsewhere(entry)) {
            if (!rewritten) {
                rewritten = fmt::format("{} was moved there from another path while cargo built there",
                                        path_text(paths_.build_target() / entry.path));
            }
            return;
        }
        const auto before = found_.find(entry.path);
        if (before == found_.end()) return;
        const SeenEntry& was = before->second;
        // Made anew: another file in its place, one the build did not find there (only
        // cargo, the daemon's user, makes a file there).
        if (entry.ino != was.ino) return;
        // The same file, rewritten in place or not; or one cargo removed and made anew
        // that was given the removed one's number back, taken for a rewrite: the build is
        // then made again for nothing, never taken unchecked.
        const bool written = entry.size != was.size || entry.mtime_sec != was.mtime_sec ||
                             entry.mtime_nsec != was.mtime_nsec;
        if (!written && entry != was) moved = entry.path;
        if (written && !rewritten) {
            rewritten = fmt::format("{} was rewritten in place while cargo built there",
                                    path_text(paths_.build_target() / entry.path));
        }
    };
    auto digest = walk_target(paths_, look);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (moved) {
        return schema_error::fail(fmt::format("{} was given another name or mode while cargo built there",
                                              path_text(paths_.build_target() / *moved)));
    }
    if (rewritten) return rewritten;
    auto sources = sources_digest(paths_);
    if (!sources) return std::unexpected(std::move(sources.error()));
    if (auto noted = write_record(paths_, digest_record(CARGO_SOURCES), *sources + "\n"); !noted) {
        return std::unexpected(std::move(noted.error()));
    }
    if (auto noted = write_record(paths_, digest_record(TARGET_BUILD), *digest + "\n"); !noted) {
        return std::unexpected(std::move(noted.error()));
    }
    return std::optional<std::string>();
}

}  // namespace morvane::host_core::builder
