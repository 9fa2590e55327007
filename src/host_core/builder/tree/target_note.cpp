#include "host_core/builder/tree/target_note.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "host_core/builder/strings.hpp"
#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/remove_tree.hpp"
#include "host_core/files/replace_file.hpp"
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

// The record of why the crate sources were not noted when the daemon's last build ended.
std::string sources_changed_record() { return fmt::format("{}.changed", CARGO_SOURCES); }

using SourceEntries = std::unordered_map<std::string, SeenEntry>;

// Right before a build: the crate sources must be as the daemon's last build left them,
// else they are emptied; either way the note goes until the build ends. Gives what they
// hold then, by path below the cargo home.
Result<SourceEntries> hold_sources(const BuilderPaths& paths) {
    auto note = recorded_digest(paths, CARGO_SOURCES);
    if (!note) return std::unexpected(std::move(note.error()));
    SourceEntries held;
    std::optional<std::string> changed;
    if (!*note) {
        auto why = read_record(paths, sources_changed_record());
        if (!why) return std::unexpected(std::move(why.error()));
        changed = *why && !(*why)->empty() ? std::string(trim_whitespace(**why)) : std::string(NO_SOURCES_NOTE);
    } else if (auto digest = crate_sources_digest(paths, [&](const SeenEntry& entry) { held.emplace(entry.path, entry); });
               !digest) {
        changed = digest.error().display();
    } else if (*digest != **note) {
        changed = "changed since the daemon's last build ended";
    }
    if (changed) {
        held.clear();
        if (auto emptied = empty_crate_sources(paths, EmptiedFor::building, *changed); !emptied) return std::unexpected(std::move(emptied.error()));
    }
    if (auto removed = remove_record(paths, sources_changed_record()); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    if (auto removed = remove_record(paths, digest_record(CARGO_SOURCES)); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    return held;
}

// Whether `path` (below the cargo home) lies below git/checkouts or registry/src, where
// cargo makes a directory for each checkout and unpacked crate.
bool unpacked(std::string_view path) {
    return path.starts_with("git/checkouts/") || path.starts_with("registry/src/");
}

// Whether `path` (below the cargo home) is what rustc and build scripts read: the files of
// a checkout, not of its git directory, or of an unpacked crate, or a crate's archive,
// which cargo unpacks again when its unpacked source is gone.
bool built_from(std::string_view path) {
    if (path.starts_with("registry/src/") || path.starts_with("registry/cache/")) return true;
    return path.starts_with("git/checkouts/") && path.find("/.git/") == std::string_view::npos &&
           !path.ends_with("/.git");
}

// A file older cargos write in place at every build into the directories they make in
// their home, and never read: git/CACHEDIR.TAG, registry/index/CACHEDIR.TAG.
bool cache_tag(std::string_view path) {
    const fs::path at(path);
    if (at.filename() != "CACHEDIR.TAG") return false;
    const fs::path dir = at.parent_path();
    return dir.parent_path().empty() || dir.parent_path().parent_path().empty();
}

// The same entry but for what a write changes: cargo rewrites a CACHEDIR.TAG in place.
bool rewritten_only(const SeenEntry& now, const SeenEntry& was) {
    SeenEntry same = now;
    same.size = was.size;
    same.mtime_sec = was.mtime_sec;
    same.mtime_nsec = was.mtime_nsec;
    same.ctime_sec = was.ctime_sec;
    same.ctime_nsec = was.ctime_nsec;
    return same == was;
}

// What of the crate sources differs now from `before`, what they held when the build
// began, into `changed`, by path: every entry changed or gone, every file new in a
// checkout or unpacked crate that was there, and every file of a checkout or unpacked
// crate not as cargo made it (`CargoMade`), whatever was there. Gives the digest of the
// walk, and fails as it does.
Result<std::string> sources_changed(const BuilderPaths& paths, const SourceEntries& before,
                                    std::set<std::string>& changed) {
    std::unordered_set<std::string_view> met;
    CargoMade made(paths.cargo_home());
    const SeenSink look = [&](const SeenEntry& entry) {
        // Whatever the build found: one cargo did not leave as it made it.
        if (made.changed(entry)) changed.insert(entry.path);
        const auto was = before.find(entry.path);
        if (was == before.end()) {
            // cargo unpacks what it fetches anew into a directory it makes for it.
            if (!S_ISDIR(entry.mode) && unpacked(entry.path) &&
                before.contains(fs::path(entry.path).parent_path().string())) {
                changed.insert(entry.path);
            }
            return;
        }
        met.insert(was->first);
        const SeenEntry& then = was->second;
        if (S_ISDIR(entry.mode) && S_ISDIR(then.mode)) {
            // A directory gains and loses entries; it is never made again in its place.
            if (entry.ino != then.ino || entry.mode != then.mode || entry.uid != then.uid || entry.gid != then.gid) {
                changed.insert(entry.path);
            }
            return;
        }
        if (entry != then && !(cache_tag(entry.path) && rewritten_only(entry, then))) changed.insert(entry.path);
    };
    auto digest = crate_sources_digest(paths, look);
    if (!digest) return digest;
    for (const auto& [path, entry] : before) {
        if (!met.contains(path)) changed.insert(path);
    }
    return digest;
}

// cargo's locks of its home, taken by every cargo that uses it (the later name by cargos
// since 1.74).
constexpr std::array<std::string_view, 2> PACKAGE_LOCKS = {".package-cache", ".package-cache-mutate"};

// A process holding a lock, as /proc/locks and /proc/{pid}/status tell.
struct LockHolder {
    long pid = -1;                    // -1: none named (a lock of an open file description)
    std::optional<std::uint32_t> uid;  // real user; absent when the process is not found
    bool own = false;                 // every user id of it is this process's
};

// The processes /proc/locks names as holding a lock (not waiting for one) on the file
// numbered `ino` on the device `dev`; when none is on that device, those on the file of
// that number on any device: a btrfs subvolume gives stat() a device number of its own,
// and /proc/locks the file system's. A file of another device taken for it only has the
// lock file replaced for nothing.
std::vector<LockHolder> lock_holders(dev_t dev, ino_t ino) {
    std::vector<LockHolder> holders;
    std::vector<LockHolder> elsewhere;  // on a file of that number on another device
    std::ifstream locks("/proc/locks");
    const std::string device = fmt::format("{:02x}:{:02x}", major(dev), minor(dev));
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5310845 0 EOF"; a waiter's has "->".
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, pid, at;
        fields >> id >> kind;
        if (kind == "->") continue;
        fields >> advisory >> mode >> pid >> at;
        const auto colon = at.rfind(':');
        if (colon == std::string::npos || at.substr(colon + 1) != std::to_string(ino)) continue;
        LockHolder holder;
        holder.pid = std::strtol(pid.c_str(), nullptr, 10);
        std::ifstream status(fmt::format("/proc/{}/status", holder.pid));
        for (std::string entry; holder.pid > 0 && std::getline(status, entry);) {
            if (!entry.starts_with("Uid:")) continue;
            std::istringstream uids(entry.substr(4));
            holder.own = true;
            std::uint32_t uid = 0;
            while (uids >> uid) {
                if (!holder.uid) holder.uid = uid;
                holder.own = holder.own && uid == ::geteuid();
            }
        }
        (at.substr(0, colon) == device ? holders : elsewhere).push_back(holder);
    }
    return holders.empty() ? elsewhere : holders;
}

}  // namespace

Status free_package_locks(const BuilderPaths& paths) {
    for (const std::string_view name : PACKAGE_LOCKS) {
        const fs::path file = paths.cargo_home() / name;
        const UniqueFd lock(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!lock && errno == ENOENT) continue;
        if (!lock || ::fstat(lock.get(), &info) != 0) {
            return std::unexpected(schema_error::context_error(last_error(), fmt::format("open {}", path_text(file))));
        }
        std::optional<std::string> reason;
        std::optional<LockHolder> holder;
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            ::flock(lock.get(), LOCK_UN);
        } else {
            const auto holders = lock_holders(info.st_dev, info.st_ino);
            const auto other = std::find_if(holders.begin(), holders.end(), [](const LockHolder& h) { return !h.own; });
            if (other != holders.end()) {
                holder = *other;
                reason = other->uid ? "locked by a process of another user" : "locked by a process not found";
            } else if (!holders.empty()) {
                holder = holders.front();
            }
        }
        // One the daemon's own cargo holds is left to it (the builder-loop's cargos wait on
        // one another there): a name it has elsewhere is looked at again next time.
        if (info.st_nlink > 1 && !(holder && holder->own)) reason = fmt::format("has {} names", info.st_nlink);
        if (!reason) continue;
        constexpr std::string_view replaced = "home builder replaced cargo's lock file in its home";
        if (holder && holder->uid) {
            MORVANE_WARN(replaced, {{"file", path_text(file)}, {"reason", *reason}, {"pid", holder->pid},
                                    {"uid", *holder->uid}});
        } else if (holder) {
            MORVANE_WARN(replaced, {{"file", path_text(file)}, {"reason", *reason}, {"pid", holder->pid}});
        } else {
            MORVANE_WARN(replaced, {{"file", path_text(file)}, {"reason", *reason}});
        }
        if (auto replaced = files::replace_file(file, "", files::READABLE_FILE_MODE); !replaced) return replaced;
    }
    return {};
}

Result<std::string> crate_sources_digest(const BuilderPaths& paths, const SeenSink& seen) {
    Sha256 digest;
    for (const std::string_view name : CRATE_SOURCES) {
        digest.update(fmt::format("{}\n", name));
        const SeenSink add = [&](const SeenEntry& entry) {
            digest.update(seen_text(entry));
            if (!seen) return;
            SeenEntry below = entry;
            below.path = entry.path == "." ? std::string(name) : fmt::format("{}/{}", name, entry.path);
            seen(below);
        };
        if (auto walked = check_tree(paths.work_dir, cargo_below(paths) / name, Names::within, add); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
    }
    return digest.hex();
}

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
    auto sources = hold_sources(paths);
    if (!sources) return std::unexpected(std::move(sources.error()));
    if (auto freed = free_package_locks(paths); !freed) return std::unexpected(std::move(freed.error()));
    return TargetBuild(paths, std::move(found), std::move(born), std::move(*sources));
}

Result<TargetBuild> TargetBuild::afresh(const BuilderPaths& paths, std::string reason) {
    if (auto removed = remove_record(paths, digest_record(TARGET_BUILD)); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    if (auto emptied = empty_target(paths, reason); !emptied) return std::unexpected(std::move(emptied.error()));
    auto sources = hold_sources(paths);
    if (!sources) return std::unexpected(std::move(sources.error()));
    if (auto freed = free_package_locks(paths); !freed) return std::unexpected(std::move(freed.error()));
    return TargetBuild(paths, {}, {}, std::move(*sources));
}

Status leave_target(const BuilderPaths& paths) {
    if (auto removed = remove_record(paths, digest_record(TARGET_BUILD)); !removed) return removed;
    return empty_target(paths, "the daemon builds in memory");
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
    // The crate sources, whatever became of the target, are noted only as cargo left them:
    // else the next build empties them, and says why.
    // Named: the first one rustc or a build script reads, else the first, in path order.
    std::set<std::string> changed;
    auto sources = sources_changed(paths_, sources_, changed);
    if (!sources) return std::unexpected(std::move(sources.error()));
    const auto read = std::find_if(changed.begin(), changed.end(), [](const std::string& path) { return built_from(path); });
    const auto named = read != changed.end() ? read : changed.begin();
    std::optional<std::string> why;
    if (named != changed.end()) why = fmt::format("{} changed while cargo built", path_text(paths_.cargo_home() / *named));
    const std::string record = why ? sources_changed_record() : digest_record(CARGO_SOURCES);
    if (auto noted = write_record(paths_, record, why.value_or(*sources) + "\n"); !noted) {
        return std::unexpected(std::move(noted.error()));
    }
    if (moved) {
        return schema_error::fail(fmt::format("{} was given another name or mode while cargo built there",
                                              path_text(paths_.build_target() / *moved)));
    }
    if (rewritten) return rewritten;
    // What cargo compiled meanwhile may hold it: built again from sources fetched again.
    if (read != changed.end()) return why;
    if (auto noted = write_record(paths_, digest_record(TARGET_BUILD), *digest + "\n"); !noted) {
        return std::unexpected(std::move(noted.error()));
    }
    return std::optional<std::string>();
}

}  // namespace morvane::host_core::builder
