// The restore target: opened once without following a link at its end and checked as a
// directory against the live ones; and the staging directory of an older restic, with
// the moves that bring what it restored into the target.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host_core/backup/restore.hpp"
#include "host_core/backup/mounts.hpp"
#include "host_core/backup/relay.hpp"
#include "runtime/fd.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STAGING_PREFIX = ".restore-";

// Far more levels than any real tree has; a walk up that does not reach the root within
// them is taken as a failure.
constexpr int MAX_DEPTH = 4096;

// The failure of the system call just made, with its context.
std::unexpected<ErrorInfo> fail_at(const std::string& context) {
    return std::unexpected(schema_error::context_error(std::error_code(errno, std::generic_category()), context));
}

using runtime::Fd;

struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirId&) const = default;
};

DirId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The directory `fd` and each directory above it up to the root, found through "..", so
// that what holds a directory is what the kernel says, whatever path led to it.
Result<std::vector<DirId>> lineage(int fd, const fs::path& shown) {
    std::vector<DirId> line;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_at("check " + shown.string());
    line.push_back(id_of(st));
    Fd current(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
        if (!current || ::fstat(current.get(), &st) != 0) return fail_at("check " + shown.string());
        if (id_of(st) == line.back()) return line;  // the root is its own parent
        line.push_back(id_of(st));
        current = Fd(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return schema_error::fail("check " + shown.string());
}

// The names in a directory, without "." and "..".
Result<std::vector<std::string>> names_in(int dir, const std::string& shown) {
    Fd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* stream = copy ? ::fdopendir(copy.get()) : nullptr;
    if (stream == nullptr) return fail_at("read " + shown);
    copy.release();
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(stream);
    errno = error;
    if (error != 0) return fail_at("read " + shown);
    std::sort(names.begin(), names.end());  // the same order every time, for work and messages
    return names;
}

// A directory a restore must stay out of: what is above it as reached (for a target
// that holds it through another path) and where it lies on its file system (for a
// target that reaches it through another mount).
struct LiveDir {
    std::vector<DirId> line;
    Place place;
};

// What a target is checked with: the live directories and the mount table they were
// located in.
struct LiveSet {
    std::vector<Mount> mounts;
    std::vector<LiveDir> dirs;
};

Result<LiveDir> live_dir(int fd, const fs::path& shown, const std::vector<Mount>& mounts) {
    auto line = lineage(fd, shown);
    if (!line) return std::unexpected(std::move(line.error()));
    auto located = locate(fd, mounts, shown.string());
    if (!located) return std::unexpected(std::move(located.error()));
    return LiveDir{std::move(*line), std::move(located->place)};
}

// The data directory and the .ai directory of each environment in it, links resolved.
// None when the data directory does not exist.
Result<LiveSet> live_dirs(const fs::path& data_dir) {
    auto mounts = read_mounts();
    if (!mounts) return std::unexpected(std::move(mounts.error()));
    LiveSet live{std::move(*mounts), {}};
    Fd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data) {
        if (errno == ENOENT) return live;
        return fail_at("check " + data_dir.string());
    }
    auto data_live = live_dir(data.get(), data_dir, live.mounts);
    if (!data_live) return std::unexpected(std::move(data_live.error()));
    live.dirs.push_back(std::move(*data_live));
    auto names = names_in(data.get(), data_dir.string());
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
        const std::string ai = name + "/ai";
        Fd dir(::openat(data.get(), ai.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            if (errno == ENOENT || errno == ENOTDIR) continue;  // no environment, or not yet
            return fail_at("check " + (data_dir / ai).string());
        }
        auto ai_live = live_dir(dir.get(), data_dir / ai, live.mounts);
        if (!ai_live) return std::unexpected(std::move(ai_live.error()));
        live.dirs.push_back(std::move(*ai_live));
    }
    return live;
}

// True when the directory `fd` is, lies inside or holds a live directory, by any path or
// mount, or when a mount inside it shows one. With `inside_only`, only lying inside one
// counts (for the parent of a target yet to be made, which holds nothing yet).
Result<bool> touches(int fd, const fs::path& shown, const LiveSet& live, bool inside_only) {
    auto line = lineage(fd, shown);
    if (!line) return std::unexpected(std::move(line.error()));
    auto located = locate(fd, live.mounts, shown.string());
    if (!located) return std::unexpected(std::move(located.error()));
    const auto below = inside_only ? std::vector<Place>{} : mounted_below(located->visible, live.mounts);
    return std::any_of(live.dirs.begin(), live.dirs.end(), [&](const LiveDir& dir) {
        const DirId& live_id = dir.line.front();
        if (std::find(line->begin(), line->end(), live_id) != line->end()) return true;
        if (within(located->place, dir.place)) return true;
        if (inside_only) return false;
        if (std::find(dir.line.begin(), dir.line.end(), line->front()) != dir.line.end()) return true;
        if (within(dir.place, located->place)) return true;
        return std::any_of(below.begin(), below.end(), [&](const Place& mounted) {
            return within(mounted, dir.place) || within(dir.place, mounted);
        });
    });
}

Status refuse_live(int fd, const fs::path& shown, const LiveSet& live, bool inside_only) {
    auto touching = touches(fd, shown, live, inside_only);
    if (!touching) return std::unexpected(std::move(touching.error()));
    if (*touching) return schema_error::fail(std::string(LIVE_DIRECTORY_REFUSAL));
    return {};
}

// The path without trailing separators (the root stays "/").
fs::path without_trailing_separators(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}


// Refuses a directory that another user owns or that its group or everyone may write
// into: such a user could put links inside it for restic to follow.
Status only_ours(int fd, const fs::path& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_at("open " + shown.string());
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return schema_error::fail(fmt::format("restore target {} can be written by another user", shown.string()));
    }
    return {};
}

}  // namespace

RestoreTarget::RestoreTarget(fs::path path, int parent, int dir, std::string name, bool created)
    : path_(std::move(path)), parent_(parent), dir_(dir), name_(std::move(name)), created_(created) {}

RestoreTarget::RestoreTarget(RestoreTarget&& other) noexcept
    : path_(std::move(other.path_)),
      parent_(std::exchange(other.parent_, -1)),
      dir_(std::exchange(other.dir_, -1)),
      name_(std::move(other.name_)),
      created_(std::exchange(other.created_, false)) {}

RestoreTarget& RestoreTarget::operator=(RestoreTarget&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(parent_, other.parent_);
    std::swap(dir_, other.dir_);
    std::swap(name_, other.name_);
    std::swap(created_, other.created_);
    return *this;
}

RestoreTarget::~RestoreTarget() {
    if (dir_ >= 0) ::close(dir_);
    if (parent_ >= 0) ::close(parent_);
}

Result<RestoreTarget> RestoreTarget::open(const fs::path& given, const fs::path& data_dir) {
    auto live = live_dirs(data_dir);
    if (!live) return std::unexpected(std::move(live.error()));
    const fs::path path = without_trailing_separators(given);
    const std::string name = path.filename().string();

    // A path ending in "." or ".." names a directory that exists; it is opened as it is.
    if (name.empty() || name == "." || name == "..") {
        Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return fail_at("open " + given.string());
        if (auto ok = refuse_live(dir.get(), given, *live, false); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = only_ours(dir.get(), given); !ok) return std::unexpected(std::move(ok.error()));
        return RestoreTarget(given, -1, dir.release(), name, false);
    }

    const fs::path parent_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return fail_at("open " + parent_path.string());

    bool created = false;
    Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir && errno == ENOENT) {
        // The new directory would lie in its parent: refuse before anything is made.
        if (auto ok = refuse_live(parent.get(), parent_path, *live, true); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        if (::mkdirat(parent.get(), name.c_str(), 0700) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return fail_at("create " + given.string());
        }
        dir = Fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir) {
        const int error = errno;
        struct stat st {};
        const bool not_a_directory = error == ELOOP || error == ENOTDIR;
        if (not_a_directory && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) {
                // Not used, but a link to a live directory gets the refusal a user expects.
                Fd linked(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (linked) {
                    if (auto ok = refuse_live(linked.get(), given, *live, false); !ok) {
                        return std::unexpected(std::move(ok.error()));
                    }
                }
                return schema_error::fail(fmt::format("restore target {} is a symbolic link", given.string()));
            }
            return schema_error::fail(fmt::format("restore target {} is not a directory", given.string()));
        }
        errno = error;
        return fail_at("open " + given.string());
    }

    RestoreTarget target(given, parent.release(), dir.release(), name, created);
    // From here on a failure removes a directory made above (the destructor of `target`
    // does not).
    auto refuse = [&](Status failure) -> Result<RestoreTarget> {
        target.remove_if_unused();
        return std::unexpected(std::move(failure.error()));
    };
    if (auto ok = refuse_live(target.fd(), given, *live, false); !ok) return refuse(std::move(ok));
    if (auto ok = only_ours(target.fd(), given); !ok) return refuse(std::move(ok));
    return target;
}

void RestoreTarget::remove_if_unused() {
    if (!created_ || parent_ < 0 || dir_ < 0) return;
    struct stat ours {}, named {};
    // Only the directory made by `open`, when the name still leads to it.
    if (::fstat(dir_, &ours) != 0 || ::fstatat(parent_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (id_of(ours) != id_of(named)) return;
    if (::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0) created_ = false;
}

bool restores_subfolders(std::string_view version) {
    constexpr std::string_view PREFIX = "restic ";
    const auto start = version.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    version.remove_prefix(start);
    if (!version.starts_with(PREFIX)) return false;
    version.remove_prefix(PREFIX.size());
    unsigned major = 0, minor = 0;
    auto [after_major, e1] = std::from_chars(version.data(), version.data() + version.size(), major);
    if (e1 != std::errc{} || after_major == version.data() + version.size() || *after_major != '.') return false;
    auto [after_minor, e2] = std::from_chars(after_major + 1, version.data() + version.size(), minor);
    if (e2 != std::errc{}) return false;
    return major > 0 || minor >= 16;
}

namespace {

// Most names a message lists; the rest are counted.
constexpr std::size_t NAMES_SHOWN = 20;

std::string name_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < NAMES_SHOWN; ++i) {
        if (i > 0) text += ", ";
        text += text::escape_quoted(names[i]);
    }
    if (names.size() > NAMES_SHOWN) text += fmt::format(" and {} more", names.size() - NAMES_SHOWN);
    return text;
}

std::string joined(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

// True when `name` in `dir` is where something is mounted: nothing can be moved onto or
// into it from another mount.
bool mount_point(int dir, const std::string& name) {
    struct statx sx {};
    return ::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
           (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// What the moves will do, found before any of them: what would stop them halfway (each
// as the entry's path below the target), and the snapshot's modes of the directories that
// merge with one of the target's.
struct MovePlan {
    std::vector<std::string> clashes;      // a directory on one side, anything else on the other
    std::vector<std::string> unwritable;   // a directory to merge into that this process cannot write
    std::vector<std::string> other_mount;  // an entry to replace or merge into that is a mount point
    std::map<std::string, mode_t> merged_modes;

    bool blocked() const { return !clashes.empty() || !unwritable.empty() || !other_mount.empty(); }

    std::string describe() const {
        std::vector<std::string> parts;
        if (!clashes.empty()) parts.push_back("a directory and a file have the same name at " + name_list(clashes));
        if (!unwritable.empty()) parts.push_back("cannot write into " + name_list(unwritable));
        if (!other_mount.empty()) parts.push_back("another file system is mounted at " + name_list(other_mount));
        std::string text = "restore: nothing was moved";
        for (const auto& part : parts) text += "; " + part;
        return text;
    }
};

// One name as the moves meet it: the restored entry, and the target's namesake if any.
struct Namesakes {
    struct stat moved {};
    std::optional<struct stat> present;
};

Result<Namesakes> namesakes(int from, int to, const std::string& name, const std::string& path) {
    Namesakes found;
    if (::fstatat(from, name.c_str(), &found.moved, AT_SYMLINK_NOFOLLOW) != 0) return fail_at("restore " + path);
    struct stat present {};
    if (::fstatat(to, name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0) {
        found.present = present;
    } else if (errno != ENOENT) {
        return fail_at("restore " + path);
    }
    return found;
}

// Calls `visit` with each entry of `from` (its name, its path below the target, and what
// both sides hold under that name), in name order, until one fails.
using NamesakeVisit = std::function<Status(const std::string& name, const std::string& path, const Namesakes&)>;
Status for_each_entry(int from, int to, const std::string& prefix, const NamesakeVisit& visit) {
    auto names = names_in(from, prefix.empty() ? "restored files" : prefix);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
        const std::string path = joined(prefix, name);
        auto entry = namesakes(from, to, name, path);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (auto ok = visit(name, path, *entry); !ok) return ok;
    }
    return {};
}

// The directory `name` of `from` and its namesake in `to`, opened without following a link.
Result<std::pair<Fd, Fd>> open_both(int from, int to, const std::string& name, const std::string& path) {
    Fd inner_from(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd inner_to(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner_from || !inner_to) return fail_at("restore " + path);
    return std::pair{std::move(inner_from), std::move(inner_to)};
}

// Walks what `from` and `to` both hold, as the moves would. Nothing in the target
// changes; a restored directory to be merged is made readable and writable for this user
// (its mode is noted for the target's directory), since it is taken apart and removed.
Status plan_moves(int from, int to, const std::string& prefix, MovePlan& found) {
    return for_each_entry(from, to, prefix, [&](const std::string& name, const std::string& path,
                                                const Namesakes& entry) -> Status {
        if (!entry.present) return {};  // moved as a whole
        const struct stat& moved = entry.moved;
        const bool moved_dir = S_ISDIR(moved.st_mode), present_dir = S_ISDIR(entry.present->st_mode);
        if (moved_dir != present_dir) {
            found.clashes.push_back(path);
            return {};
        }
        if (mount_point(to, name)) {
            found.other_mount.push_back(path);
            return {};
        }
        if (!moved_dir) return {};  // replaced
        found.merged_modes[path] = moved.st_mode & 07777;
        if (::fchmodat(from, name.c_str(), (moved.st_mode & 07777) | S_IRWXU, 0) != 0) {
            return fail_at("restore " + path);
        }
        if (::faccessat(to, name.c_str(), W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
            found.unwritable.push_back(path);
            return {};
        }
        auto inner = open_both(from, to, name, path);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return plan_moves(inner->first.get(), inner->second.get(), path, found);
    });
}

// The moves themselves, noting each entry moved.
Status move_all(int from, int to, const std::string& prefix, const MovePlan& plan,
                std::vector<std::string>& moved_paths) {
    return for_each_entry(from, to, prefix, [&](const std::string& name, const std::string& path,
                                                const Namesakes& entry) -> Status {
        const struct stat& moved = entry.moved;
        const bool exists = entry.present.has_value();
        if (exists && S_ISDIR(moved.st_mode) && S_ISDIR(entry.present->st_mode)) {
            auto inner = open_both(from, to, name, path);
            if (!inner) return std::unexpected(std::move(inner.error()));
            const int inner_to = inner->second.get();
            if (auto ok = move_all(inner->first.get(), inner_to, path, plan, moved_paths); !ok) return ok;
            // The directory as the snapshot has it: its mode and times, as restic sets them.
            const auto mode = plan.merged_modes.find(path);
            const mode_t snapshot_mode = mode != plan.merged_modes.end() ? mode->second : moved.st_mode & 07777;
            const struct timespec times[2] = {moved.st_atim, moved.st_mtim};
            if (::fchmod(inner_to, snapshot_mode) != 0 || ::futimens(inner_to, times) != 0) {
                return fail_at("restore " + path);
            }
            if (::unlinkat(from, name.c_str(), AT_REMOVEDIR) != 0) return fail_at("restore " + path);
            return {};
        }
        // Found by plan_moves unless the target changed since.
        if (exists && (S_ISDIR(moved.st_mode) || S_ISDIR(entry.present->st_mode))) {
            return schema_error::fail(fmt::format("restore {}: a directory and a file have the same name", path));
        }
        if (::renameat(from, name.c_str(), to, name.c_str()) != 0) return fail_at("restore " + path);
        moved_paths.push_back(path);
        return {};
    });
}

}  // namespace

Status move_entries(int from, int to) {
    MovePlan plan;
    if (auto ok = plan_moves(from, to, "", plan); !ok) return ok;
    if (plan.blocked()) return schema_error::fail(plan.describe());
    std::vector<std::string> moved;
    auto done = move_all(from, to, "", plan, moved);
    if (!done && !moved.empty()) {
        return std::unexpected(schema_error::context_error(
            done.error(), fmt::format("restore stopped after moving {}", name_list(moved))));
    }
    return done;
}

namespace {

// Removes `name` in the directory `parent` with everything below it, following no link.
Status remove_tree(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return fail_at("remove " + name);
    Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail_at("remove " + name);
    // restic gives restored directories their recorded mode, which may forbid removal.
    ::fchmod(dir.get(), S_IRWXU);
    auto names = names_in(dir.get(), name);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& inner : *names) {
        if (auto ok = remove_tree(dir.get(), inner); !ok) return ok;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return fail_at("remove " + name);
    return {};
}

}  // namespace

Result<RestoreStaging> RestoreStaging::create(const RestoreTarget& target) {
    auto suffix = random_hex(12);
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    std::string name = std::string(STAGING_PREFIX) + *suffix;
    const std::string shown = (target.path() / name).string();
    if (::mkdirat(target.fd(), name.c_str(), 0700) != 0) return fail_at("create " + shown);
    Fd dir(::openat(target.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        auto failure = fail_at("open " + shown);
        ::unlinkat(target.fd(), name.c_str(), AT_REMOVEDIR);
        return std::unexpected(std::move(failure.error()));
    }
    return RestoreStaging(target.fd(), dir.release(), std::move(name));
}

RestoreStaging::RestoreStaging(RestoreStaging&& other) noexcept
    : target_(std::exchange(other.target_, -1)), dir_(std::exchange(other.dir_, -1)), name_(std::move(other.name_)) {}

RestoreStaging::~RestoreStaging() {
    if (dir_ < 0) return;
    (void)remove();
}

Status RestoreStaging::take(std::string_view path) {
    Fd current(::dup(dir_));
    if (!current) return fail_at("restore");
    for (const auto& part : fs::path(path)) {
        const std::string text = part.string();
        if (text.empty() || text == "/") continue;
        // Such a part could lead out of this directory.
        if (text == "." || text == "..") {
            return schema_error::fail(fmt::format("snapshot path {} is not a plain path", path));
        }
        Fd next(::openat(current.get(), text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail_at(fmt::format("restored snapshot holds no {}", path));
        current = std::move(next);
    }
    return move_entries(current.get(), target_);
}

Status RestoreStaging::remove() {
    if (dir_ < 0) return {};
    ::close(std::exchange(dir_, -1));
    // A restic killed a moment ago (a restore stopped by a signal) may still finish a last
    // write into the directory; once the directory itself is gone, nothing more can land.
    constexpr int ATTEMPTS = 5;
    for (int attempt = 1;; ++attempt) {
        auto removed = remove_tree(target_, name_);
        if (removed || attempt == ATTEMPTS) return removed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace morvane::host_core::backup
