#include "host_core/builder/tree/crate_sources.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>

#include "host_core/builder/strings.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/remove_tree.hpp"
#include "host_core/files/walk_path.hpp"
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

// What cargo writes last in each checkout and unpacked crate it makes.
constexpr std::string_view READY = ".cargo-ok";

// A time the kernel keeps of a file, in nanoseconds.
std::int64_t nanoseconds(const struct statx_timestamp& at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// The checkout (git/checkouts/N/R) or unpacked crate (registry/src/I/C) that `path` (below
// the cargo home) lies in, where rustc and build scripts read it; empty for anything else,
// a checkout's git directory included.
std::string_view unpacked_dir(std::string_view path) {
    const bool checkout = path.starts_with("git/checkouts/");
    if (!checkout && !path.starts_with("registry/src/")) return {};
    std::size_t end = 0;
    for (int part = 0; part < 4; ++part) {
        end = path.find('/', end);
        if (end == std::string_view::npos) return {};
        ++end;
    }
    const std::string_view within = path.substr(end);
    if (checkout && (within.starts_with(".git/") || within == ".git" || within.find("/.git/") != std::string_view::npos ||
                     within.ends_with("/.git"))) {
        return {};
    }
    return path.substr(0, end - 1);
}

}  // namespace

std::optional<std::string_view> CargoMade::changed(const SeenEntry& entry) {
    if (S_ISDIR(entry.mode)) return std::nullopt;
    const std::string_view dir = unpacked_dir(entry.path);
    if (dir.empty()) return std::nullopt;
    constexpr unsigned wanted = STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME | STATX_BTIME;
    struct statx made {};
    if (::statx(AT_FDCWD, (home_ / entry.path).c_str(), AT_SYMLINK_NOFOLLOW, wanted, &made) != 0 ||
        made.stx_ino != entry.ino || (made.stx_mask & STATX_BTIME) == 0) {
        return std::nullopt;
    }
    if (dir != unpacked_) {
        unpacked_ = dir;
        ready_.reset();
        struct statx ready {};
        if (::statx(AT_FDCWD, (home_ / dir / READY).c_str(), AT_SYMLINK_NOFOLLOW, wanted, &ready) == 0 &&
            S_ISREG(ready.stx_mode) && (ready.stx_mask & STATX_BTIME) != 0) {
            ready_ = nanoseconds(ready.stx_btime);
        }
    }
    const bool is_ready = entry.path.size() == dir.size() + 1 + READY.size() && entry.path.ends_with(READY);
    // What comes of .cargo-ok holds of an unpacked crate alone: cargo gives nothing of a
    // checkout a time as it finishes, and older cargos check a git dependency's submodules
    // out after they make its .cargo-ok.
    const bool checkout = dir.starts_with("git/");
    const std::optional<std::int64_t> finished = is_ready || checkout ? std::nullopt : ready_;
    const std::int64_t born = nanoseconds(made.stx_btime);
    if (finished && born > *finished) return "made after cargo finished unpacking there";
    // A birth is read from the kernel's coarse clock, which a change time read finer may pass
    // by up to a tick (10 ms at most) though it came first.
    constexpr std::int64_t tick = std::chrono::nanoseconds(std::chrono::milliseconds(10)).count();
    const std::int64_t latest =
        std::max(born + std::chrono::nanoseconds(CARGO_MAKING).count(), finished ? *finished + tick : born);
    const std::int64_t change = nanoseconds(made.stx_ctime);
    if (change > latest) return "changed after cargo made it";
    const std::int64_t write = nanoseconds(made.stx_mtime);
    if (!is_ready && entry.path.starts_with("registry/") && write > born && write <= change) {
        return "rewritten after cargo made it";
    }
    return std::nullopt;
}

Result<CrateSources> CrateSources::walk(const BuilderPaths& paths) { return walk(paths, {}); }

Result<CrateSources> CrateSources::walk(const BuilderPaths& paths, const std::map<std::string, SeenEntry>& known) {
    const fs::path home = paths.cargo_home().lexically_relative(paths.work_dir);
    std::map<std::string, SeenEntry> files;
    CargoMade made(paths.cargo_home());
    std::optional<std::string> refused;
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
            // One the last walk saw `again` compares with what it saw.
            if (!refused && !known.contains(kept.path)) {
                if (const auto how = made.changed(kept)) {
                    refused = fmt::format("crate source {} was {}", path_text(paths.cargo_home() / kept.path), *how);
                }
            }
            files.emplace(kept.path, std::move(kept));
        };
        if (auto walked = check_tree(paths.work_dir, home / dir.name, Names::within, keep); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
    }
    if (refused) return schema_error::fail(std::move(*refused));
    return CrateSources(std::move(files));
}

Status CrateSources::again(const BuilderPaths& paths) {
    auto now = walk(paths, files_);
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

namespace {

// How many mount namespaces this user namespace allows each user.
constexpr std::string_view MOUNT_NAMESPACE_LIMIT = "/proc/sys/user/max_mnt_namespaces";

// Whether a child can be given a file system of its own here. A daemon running as root may
// still be refused a mount namespace or a mount: no CAP_SYS_ADMIN, as in a container's
// default (EPERM); a seccomp filter, which answers with an error or ends the caller with
// SIGSYS; a root that is no mount point, as under chroot (EINVAL); no mount namespace
// allowed at all (ENOSPC while MOUNT_NAMESPACE_LIMIT reads 0). Tried in a child that runs
// nothing, covering `dir`; refused so, it is said once, and nothing is covered from then
// on. What belongs to the moment decides nothing: no memory or process to spare, the
// directory replaced, the child killed by another signal (as the kernel's out-of-memory
// killer does), or a limit above 0 reached, which other users' namespaces may fill (in a
// container, every user's count against its owner's). The cover is then asked for, and the
// build's own start meets what failed ("spawn {program}: cover {directory} ({error})").
bool covering_allowed(const launch::WorkDir& dir) {
    enum : int { unknown, allowed, refused };
    static std::atomic<int> known{unknown};
    if (known.load() != unknown) return known.load() == allowed;
    auto tried = launch::cover_refused(dir);
    if (!tried) return true;
    if (!*tried) {
        known.store(allowed);
        return true;
    }
    const runtime::CoverRefusal& refusal = **tried;
    if (of_the_moment(refusal)) return true;
    if (known.exchange(refused) == unknown) {
        MORVANE_WARN("home builder cannot give cargo a file system of its own; its crate sources are held by walks",
                     {{"error", refusal.display()}});
    }
    return false;
}

}  // namespace

bool of_the_moment(const runtime::CoverRefusal& refusal) {
    if (refusal.signal != 0) return refusal.signal != SIGSYS;
    return refusal.error == ENOMEM || refusal.error == EAGAIN || refusal.error == ESTALE || refusal.error == ENOENT ||
           (refusal.error == ENOSPC &&
            trim_whitespace(read_file_bytes(fs::path(MOUNT_NAMESPACE_LIMIT)).value_or("")) != "0");
}

Result<std::vector<launch::WorkDir>> covered_crate_sources(const BuilderPaths& paths) {
    std::vector<launch::WorkDir> covered;
    if (::geteuid() != 0) return covered;
    const fs::path home = paths.cargo_home().lexically_relative(paths.work_dir);
    for (const SourceDir& dir : SOURCE_DIRS) {
        if (auto made = open_private_dir(paths.work_dir, home / dir.name, true); !made) {
            return std::unexpected(std::move(made.error()));
        }
        auto held = launch::checked_work_dir(paths.cargo_home() / dir.name);
        if (!held) return schema_error::fail(files::describe_fault(held.error(), files::errno_message));
        covered.push_back(std::move(*held));
    }
    if (!covering_allowed(covered.front())) covered.clear();
    return covered;
}

Result<bool> covers_crate_sources(const BuilderPaths& paths) {
    if (::geteuid() != 0) return false;
    auto held = launch::checked_work_dir(paths.work_dir);
    if (!held) return schema_error::fail(files::describe_fault(held.error(), files::errno_message));
    return covering_allowed(*held);
}

Status empty_crate_sources(const BuilderPaths& paths, EmptiedFor before, std::string_view reason) {
    const std::string_view emptied = before == EmptiedFor::building
                                         ? "home builder emptied its cargo home's crate sources before building"
                                         : "home builder emptied its cargo home's crate sources before starting its "
                                           "builder-loop";
    struct stat info {};
    if (::lstat(paths.cargo_home().c_str(), &info) != 0 && errno == ENOENT) return {};
    auto home = open_private_dir(paths.work_dir, paths.cargo_home().lexically_relative(paths.work_dir), false);
    if (!home) return std::unexpected(std::move(home.error()));
    for (const SourceDir& dir : SOURCE_DIRS) {
        const std::string name(dir.name);
        if (::fstatat(home->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        MORVANE_WARN(emptied, {{"directory", path_text(paths.cargo_home() / name)}, {"reason", std::string(reason)}});
        if (auto removed = remove_tree(home->get(), name, paths.cargo_home() / name); !removed) return removed;
    }
    return {};
}

}  // namespace morvane::host_core::builder
