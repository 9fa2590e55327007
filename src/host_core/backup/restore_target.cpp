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
#include <map>
#include <optional>
#include <system_error>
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
    auto operator<=>(const DirId&) const = default;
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
    std::vector<DirId> line;  // empty for an overlay, which is known by its place
    Place place;
    std::string shown;  // how a refusal names it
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
    return LiveDir{std::move(*line), std::move(located->place), shown.string()};
}

// Which ways of touching a live directory count.
enum class Reach {
    Inside,        // lying inside one (the parent of a target yet to be made, which holds nothing yet)
    Tree,          // being one, lying inside one or holding one
    TreeOrMounts,  // that, or holding a mount that shows one
};

Result<const LiveDir*> touches(int fd, const fs::path& shown, const LiveSet& live, Reach reach);

// An entry, not followed, that a user other than root and the daemon's owns.
bool made_by_another_user(int dir, const std::string& name) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return info.st_uid != 0 && info.st_uid != ::geteuid();
}

// The data directory and the .ai directory of each environment of the daemon's own in
// it, and every overlay made of one of them. None when the data directory does not exist.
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
    auto names = names_in(data.get(), data_dir.string());
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
        // What another user made or linked there is never bound nor backed up, so it is no
        // live directory and is not followed; the daemon's own (or root's) entries, links
        // included, are live wherever they lead.
        const std::string ai_name = name + "/ai";
        const fs::path ai = data_dir / ai_name;
        if (made_by_another_user(data.get(), name) || made_by_another_user(data.get(), ai_name)) continue;
        Fd dir(::openat(data.get(), ai_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            if (errno == ENOENT || errno == ENOTDIR) continue;  // no environment, or not yet
            return fail_at("check " + ai.string());
        }
        auto ai_live = live_dir(dir.get(), ai, live.mounts);
        if (!ai_live) return std::unexpected(std::move(ai_live.error()));
        live.dirs.push_back(std::move(*ai_live));
    }
    // After the .ai directories, so that a refusal names the one a target touches, when
    // it touches one, rather than the data directory holding it.
    live.dirs.push_back(std::move(*data_live));
    // An overlay with a lower, upper or work directory that is, lies inside or holds a
    // live directory shows that directory's files and may write into it: the whole
    // overlay counts as live, and so does an overlay made of such an overlay. A layer the
    // table gives as a relative path (relative to whoever mounted it) or that this
    // process cannot reach is none of the directories found here.
    std::vector<bool> counted(live.mounts.size(), false);
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 0; i < live.mounts.size(); ++i) {
            if (counted[i]) continue;
            for (const auto& layer : overlay_layers(live.mounts[i])) {
                if (!layer.starts_with('/')) continue;
                Fd dir(::open(layer.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!dir) continue;
                auto touching = touches(dir.get(), layer, live, Reach::Tree);
                if (!touching) return std::unexpected(std::move(touching.error()));
                if (!*touching) continue;
                live.dirs.push_back(
                    LiveDir{{}, Place{live.mounts[i].device, "/"}, "the overlay at " + live.mounts[i].point});
                counted[i] = grew = true;
                break;
            }
        }
    }
    return live;
}

// The first live directory that the directory `fd` touches in one of the ways `reach`
// counts, by any path or mount; null when it touches none.
Result<const LiveDir*> touches(int fd, const fs::path& shown, const LiveSet& live, Reach reach) {
    auto line = lineage(fd, shown);
    if (!line) return std::unexpected(std::move(line.error()));
    auto located = locate(fd, live.mounts, shown.string());
    if (!located) return std::unexpected(std::move(located.error()));
    const auto below =
        reach == Reach::TreeOrMounts ? mounted_below(located->visible, live.mounts) : std::vector<Place>{};
    const auto touched = std::find_if(live.dirs.begin(), live.dirs.end(), [&](const LiveDir& dir) {
        // An overlay is known by its place alone.
        if (!dir.line.empty() && std::find(line->begin(), line->end(), dir.line.front()) != line->end()) return true;
        if (within(located->place, dir.place)) return true;
        if (reach == Reach::Inside) return false;
        if (std::find(dir.line.begin(), dir.line.end(), line->front()) != dir.line.end()) return true;
        if (within(dir.place, located->place)) return true;
        return std::any_of(below.begin(), below.end(), [&](const Place& mounted) {
            return within(mounted, dir.place) || within(dir.place, mounted);
        });
    });
    return touched == live.dirs.end() ? nullptr : &*touched;
}

// Refuses a target that is, lies inside or holds a live directory, or holds a mount that
// shows one; with `inside_only`, only one lying inside a live directory (for the parent of
// a target yet to be made).
Status refuse_live(int fd, const fs::path& shown, const LiveSet& live, bool inside_only) {
    auto touching = touches(fd, shown, live, inside_only ? Reach::Inside : Reach::TreeOrMounts);
    if (!touching) return std::unexpected(std::move(touching.error()));
    if (*touching) {
        return schema_error::fail(fmt::format("{} ({} is, holds or lies inside the live directory {})",
                                              LIVE_DIRECTORY_REFUSAL, shown.string(), (*touching)->shown));
    }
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
      created_(std::exchange(other.created_, false)),
      left_behind_(other.left_behind_) {}

RestoreTarget& RestoreTarget::operator=(RestoreTarget&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(parent_, other.parent_);
    std::swap(dir_, other.dir_);
    std::swap(name_, other.name_);
    std::swap(created_, other.created_);
    std::swap(left_behind_, other.left_behind_);
    return *this;
}

RestoreTarget::~RestoreTarget() {
    if (dir_ >= 0) ::close(dir_);
    if (parent_ >= 0) ::close(parent_);
}

Result<RestoreTarget> RestoreTarget::open(const fs::path& given, const fs::path& data_dir) {
    if (given.empty()) return schema_error::fail(std::string(EMPTY_TARGET_REFUSAL));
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

// Paths for a message: the first few are kept and the rest only counted, so that a tree
// of any size costs the message no more.
struct PathList {
    std::vector<std::string> shown;
    std::size_t total = 0;

    void add(const std::string& path) {
        if (shown.size() < NAMES_SHOWN) shown.push_back(path);
        ++total;
    }
    bool empty() const { return total == 0; }

    std::string text() const {
        std::string out;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (i > 0) out += ", ";
            out += text::escape_quoted(shown[i]);
        }
        if (total > shown.size()) out += fmt::format(" and {} more", total - shown.size());
        return out;
    }
};

// One side of a walk down a directory tree. It holds one descriptor whatever the depth:
// the directory it is in, with the names and identities of the directories on the way
// down from the root (which the caller keeps open). Going up takes ".." and checks that
// it is the directory gone down from; when it is not (a directory on the way was renamed
// meanwhile) the way down is taken again from the root, name by name and each checked
// the same way, and the walk fails when that does not lead back either. No link is
// followed, and the walk never leaves the tree it began in.
class Descent {
public:
    // `action` begins the walk's error texts ("restore", "remove"), which name the path.
    Descent(int root, std::string_view action) : root_(root), action_(action) {}
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;

    int fd() const { return way_.empty() ? root_ : current_.get(); }

    // Into the directory `name` of the current one (at `path`); when `expected` is given,
    // only if it is still that directory.
    Status down(const std::string& name, const std::string& path, std::optional<DirId> expected = std::nullopt) {
        Fd next(::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || ::fstat(next.get(), &st) != 0) return fail_at(failure(path));
        if (expected && id_of(st) != *expected) return moved(path);
        way_.push_back({name, id_of(st)});
        current_ = std::move(next);
        return {};
    }

    // Back to the directory above, giving the one left (still open). `path` is the
    // directory left, for errors.
    Result<Fd> up(const std::string& path) {
        Fd left = std::move(current_);
        way_.pop_back();
        if (way_.empty()) return left;
        struct stat st {};
        Fd parent(::openat(left.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent && ::fstat(parent.get(), &st) == 0 && id_of(st) == way_.back().id) {
            current_ = std::move(parent);
            return left;
        }
        parent.reset();
        Fd at;
        for (const auto& step : way_) {
            const int from = at ? at.get() : root_;
            Fd next(::openat(from, step.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next || ::fstat(next.get(), &st) != 0 || id_of(st) != step.id) return moved(path);
            at = std::move(next);
        }
        current_ = std::move(at);
        return left;
    }

private:
    struct Step {
        std::string name;
        DirId id;
    };

    std::string failure(const std::string& path) const { return std::string(action_) + " " + path; }
    std::unexpected<ErrorInfo> moved(const std::string& path) const {
        return std::unexpected(schema_error::context_error("moved by another process meanwhile", failure(path)));
    }

    int root_;
    std::string_view action_;
    Fd current_;
    std::vector<Step> way_;  // the directories from the root down to the current one
};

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
    PathList clashes;      // a directory on one side, anything else on the other
    PathList unwritable;   // a directory to merge into that this process cannot write
    PathList other_mount;  // an entry to replace or merge into that is a mount point
    std::map<DirId, mode_t> merged_modes;  // by the restored directory

    bool blocked() const { return !clashes.empty() || !unwritable.empty() || !other_mount.empty(); }

    std::string describe() const {
        std::vector<std::string> parts;
        if (!clashes.empty()) parts.push_back("a directory and a file have the same name at " + clashes.text());
        if (!unwritable.empty()) parts.push_back("cannot write into " + unwritable.text());
        if (!other_mount.empty()) parts.push_back("another file system is mounted at " + other_mount.text());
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

// A restored entry as the walk meets it: its name, its path below the target, and what
// both sides hold under that name.
struct Entry {
    const std::string& name;
    const std::string& path;
    const Namesakes& sides;
};

// What a visit makes of an entry: passed over, or gone into (a directory that merges with
// its namesake, whose entries come next).
enum class Step { Over, Into };

// Sees an entry with the two directories that hold it.
using EntryVisit = std::function<Result<Step>(int from, int to, const Entry& entry)>;
// Comes after the entries of a directory gone into, with the restored directory's parent
// and the target's directory open.
using DirectoryLeave = std::function<Status(int from_parent, int to_dir, const Entry& entry)>;

// Walks what `from` holds together with what `to` holds, each directory's entries in name
// order, going into the directories a visit asks for. However deep the tree, the walk
// takes a fixed number of descriptors and no deeper stack.
Status walk_together(int from, int to, const EntryVisit& visit, const DirectoryLeave& leave) {
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t path_size = 0;  // the path's length without this directory's name
        Namesakes sides;            // what the directory and its namesake were when gone into
    };
    Descent restored(from, "restore"), target(to, "restore");
    std::string path;  // of the directory the walk is in, then of the entry it looks at
    std::vector<Level> levels;
    auto top = names_in(from, "restored files");
    if (!top) return std::unexpected(std::move(top.error()));
    levels.push_back(Level{std::move(*top), 0, 0, {}});
    for (;;) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            if (levels.size() == 1) return {};
            const Level done = std::move(level);
            levels.pop_back();
            const Level& parent = levels.back();
            auto restored_dir = restored.up(path);
            if (!restored_dir) return std::unexpected(std::move(restored_dir.error()));
            auto target_dir = target.up(path);
            if (!target_dir) return std::unexpected(std::move(target_dir.error()));
            const Entry entry{parent.names[parent.next - 1], path, done.sides};
            if (auto ok = leave(restored.fd(), target_dir->get(), entry); !ok) return ok;
            path.resize(done.path_size);
            continue;
        }
        const std::string& name = level.names[level.next++];
        const std::size_t path_size = path.size();
        if (!path.empty()) path += '/';
        path += name;
        auto sides = namesakes(restored.fd(), target.fd(), name, path);
        if (!sides) return std::unexpected(std::move(sides.error()));
        auto step = visit(restored.fd(), target.fd(), Entry{name, path, *sides});
        if (!step) return std::unexpected(std::move(step.error()));
        if (*step == Step::Over) {
            path.resize(path_size);
            continue;
        }
        if (auto ok = restored.down(name, path, id_of(sides->moved)); !ok) return ok;
        if (auto ok = target.down(name, path, id_of(*sides->present)); !ok) return ok;
        auto inner = names_in(restored.fd(), path);
        if (!inner) return std::unexpected(std::move(inner.error()));
        levels.push_back(Level{std::move(*inner), 0, path_size, std::move(*sides)});
    }
}

// Walks what `from` and `to` both hold, as the moves would. Nothing in the target
// changes; a restored directory to be merged is made readable and writable for this user
// (its mode is noted for the target's directory), since it is taken apart and removed.
Status plan_moves(int from, int to, MovePlan& found) {
    return walk_together(
        from, to,
        [&](int from_dir, int to_dir, const Entry& entry) -> Result<Step> {
            if (!entry.sides.present) return Step::Over;  // moved as a whole
            const struct stat& moved = entry.sides.moved;
            const bool moved_dir = S_ISDIR(moved.st_mode), present_dir = S_ISDIR(entry.sides.present->st_mode);
            if (moved_dir != present_dir) {
                found.clashes.add(entry.path);
                return Step::Over;
            }
            if (mount_point(to_dir, entry.name)) {
                found.other_mount.add(entry.path);
                return Step::Over;
            }
            if (!moved_dir) return Step::Over;  // replaced
            found.merged_modes[id_of(moved)] = moved.st_mode & 07777;
            if (::fchmodat(from_dir, entry.name.c_str(), (moved.st_mode & 07777) | S_IRWXU, 0) != 0) {
                return fail_at("restore " + entry.path);
            }
            if (::faccessat(to_dir, entry.name.c_str(), W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
                found.unwritable.add(entry.path);
                return Step::Over;
            }
            return Step::Into;
        },
        [](int, int, const Entry&) -> Status { return {}; });
}

// The moves themselves, noting each entry moved.
Status move_all(int from, int to, const MovePlan& plan, PathList& moved_paths) {
    return walk_together(
        from, to,
        [&](int from_dir, int to_dir, const Entry& entry) -> Result<Step> {
            const struct stat& moved = entry.sides.moved;
            const bool exists = entry.sides.present.has_value();
            if (exists && S_ISDIR(moved.st_mode) && S_ISDIR(entry.sides.present->st_mode)) return Step::Into;
            // Found by plan_moves unless the target changed since.
            if (exists && (S_ISDIR(moved.st_mode) || S_ISDIR(entry.sides.present->st_mode))) {
                return schema_error::fail(
                    fmt::format("restore {}: a directory and a file have the same name", entry.path));
            }
            if (::renameat(from_dir, entry.name.c_str(), to_dir, entry.name.c_str()) != 0) {
                return fail_at("restore " + entry.path);
            }
            moved_paths.add(entry.path);
            return Step::Over;
        },
        [&](int from_parent, int to_dir, const Entry& entry) -> Status {
            // The directory as the snapshot has it: its mode and times, as restic sets them.
            const struct stat& moved = entry.sides.moved;
            const auto mode = plan.merged_modes.find(id_of(moved));
            const mode_t snapshot_mode = mode != plan.merged_modes.end() ? mode->second : moved.st_mode & 07777;
            const struct timespec times[2] = {moved.st_atim, moved.st_mtim};
            if (::fchmod(to_dir, snapshot_mode) != 0 || ::futimens(to_dir, times) != 0) {
                return fail_at("restore " + entry.path);
            }
            if (::unlinkat(from_parent, entry.name.c_str(), AT_REMOVEDIR) != 0) return fail_at("restore " + entry.path);
            return {};
        });
}

}  // namespace

Status move_entries(int from, int to) {
    MovePlan plan;
    if (auto ok = plan_moves(from, to, plan); !ok) return ok;
    if (plan.blocked()) return schema_error::fail(plan.describe());
    PathList moved;
    auto done = move_all(from, to, plan, moved);
    if (!done && !moved.empty()) {
        return std::unexpected(
            schema_error::context_error(done.error(), fmt::format("restore stopped after moving {}", moved.text())));
    }
    return done;
}

namespace {

// Removes `name` in the directory `parent` with everything below it (`shown` names it in
// errors, which name the entry that could not be removed), following no link and taking
// a fixed number of descriptors and no deeper stack however deep the tree.
// Removes `name` in `dir` (at `path`) unless it is a directory: true when it is gone,
// false for a directory.
Result<bool> remove_unless_directory(int dir, const std::string& name, const std::string& path) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    const int error = errno;
    struct stat st {};
    // EISDIR is what Linux says of a directory, EPERM what POSIX allows.
    if ((error == EISDIR || error == EPERM) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
        return false;
    }
    errno = error;
    return fail_at("remove " + path);
}

Status remove_tree(int parent, const std::string& name, const std::string& shown) {
    auto gone = remove_unless_directory(parent, name, shown);
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (*gone) return {};
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t path_size = 0;  // the path's length without this directory's name
    };
    Descent tree(parent, "remove");
    std::string path = shown;  // of the directory the walk is in, then of the entry it looks at
    std::vector<Level> levels;
    // What cannot be removed is passed over, so that as little as possible is left; the
    // first such failure is the one reported.
    std::optional<ErrorInfo> failure;
    const auto pass_over = [&](ErrorInfo error) {
        if (!failure) failure = std::move(error);
    };
    // Goes into a directory to empty it. restic gives restored directories their recorded
    // mode, which may forbid reading them or removing what they hold. False when the
    // directory cannot be read (the walk stays where it was).
    const auto enter = [&](const std::string& dir, std::size_t path_size) -> Result<bool> {
        ::fchmodat(tree.fd(), dir.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
        if (auto ok = tree.down(dir, path); !ok) {
            pass_over(std::move(ok.error()));
            return false;
        }
        auto names = names_in(tree.fd(), path);
        if (!names) {
            pass_over(std::move(names.error()));
            if (auto back = tree.up(path); !back) return std::unexpected(std::move(back.error()));
            return false;
        }
        levels.push_back(Level{std::move(*names), 0, path_size});
        return true;
    };
    auto entered = enter(name, 0);
    if (!entered || !*entered) return std::unexpected(entered ? std::move(*failure) : std::move(entered.error()));
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            auto left = tree.up(path);
            if (!left) return std::unexpected(std::move(left.error()));
            left->reset();
            const std::size_t path_size = level.path_size;
            levels.pop_back();
            const std::string& dir = levels.empty() ? name : levels.back().names[levels.back().next - 1];
            if (::unlinkat(tree.fd(), dir.c_str(), AT_REMOVEDIR) != 0) pass_over(fail_at("remove " + path).error());
            path.resize(path_size);
            continue;
        }
        const std::string& entry = level.names[level.next++];
        const std::size_t path_size = path.size();
        path += '/';
        path += entry;
        auto removed = remove_unless_directory(tree.fd(), entry, path);
        if (!removed) pass_over(std::move(removed.error()));
        if (!removed || *removed) {
            path.resize(path_size);
            continue;
        }
        auto inside = enter(entry, path_size);
        if (!inside) return std::unexpected(std::move(inside.error()));
        if (!*inside) path.resize(path_size);
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace

Result<RestoreStaging> RestoreStaging::create(const RestoreTarget& target) {
    auto suffix = random_hex(12);
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    std::string name = std::string(STAGING_PREFIX) + *suffix;
    std::string shown = (target.path() / name).string();
    if (::mkdirat(target.fd(), name.c_str(), 0700) != 0) return fail_at("create " + shown);
    Fd dir(::openat(target.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        auto failure = fail_at("open " + shown);
        ::unlinkat(target.fd(), name.c_str(), AT_REMOVEDIR);
        return std::unexpected(std::move(failure.error()));
    }
    return RestoreStaging(target.fd(), dir.release(), std::move(name), std::move(shown), target.left_behind_);
}

RestoreStaging::RestoreStaging(RestoreStaging&& other) noexcept
    : target_(std::exchange(other.target_, -1)),
      dir_(std::exchange(other.dir_, -1)),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      left_behind_(std::move(other.left_behind_)) {}

RestoreStaging::~RestoreStaging() {
    // Dropped without remove(): the restore was stopped midway, and a failure is noted in
    // the target.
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
    // restic has ended by now (its handle kills and reaps it), so nothing new lands here.
    auto removed = remove_tree(target_, name_, shown_);
    if (removed) return {};
    auto failure = schema_error::context_error(removed.error(),
                                               fmt::format("restore staging directory {} is left behind", shown_));
    // Also where a restore stopped midway, whose own result nobody reads, is told of it.
    if (left_behind_) *left_behind_ = failure.display();
    return std::unexpected(std::move(failure));
}

Status RestoreStaging::finish(Status outcome) {
    auto removed = remove();
    if (removed) return outcome;
    if (outcome) return removed;
    return schema_error::fail(fmt::format("{}; {}", outcome.error().display(), removed.error().display()));
}

}  // namespace morvane::host_core::backup
