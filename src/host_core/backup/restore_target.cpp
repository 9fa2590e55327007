// The restore target: opened once without following a link at its end and checked as a
// directory against the live ones; and the staging directory of an older restic, with
// the moves that bring what it restored into the target.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host_core/backup/restore.hpp"
#include "host_core/backup/relay.hpp"
#include "runtime/fd.hpp"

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
    return names;
}

// The lineages of the directories a restore must stay out of: the data directory and
// the .ai directory of each environment in it, links resolved. None when the data
// directory does not exist.
Result<std::vector<std::vector<DirId>>> live_lineages(const fs::path& data_dir) {
    std::vector<std::vector<DirId>> lines;
    Fd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data) {
        if (errno == ENOENT) return lines;
        return fail_at("check " + data_dir.string());
    }
    auto line = lineage(data.get(), data_dir);
    if (!line) return std::unexpected(std::move(line.error()));
    lines.push_back(std::move(*line));
    auto names = names_in(data.get(), data_dir.string());
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
        const std::string ai = name + "/ai";
        Fd live(::openat(data.get(), ai.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!live) {
            if (errno == ENOENT || errno == ENOTDIR) continue;  // no environment, or not yet
            return fail_at("check " + (data_dir / ai).string());
        }
        auto live_line = lineage(live.get(), data_dir / ai);
        if (!live_line) return std::unexpected(std::move(live_line.error()));
        lines.push_back(std::move(*live_line));
    }
    return lines;
}

// True when the directory of `line` is, lies inside or holds a live directory. With
// `inside_only`, only the first two count (for the parent of a target yet to be made).
bool touches(const std::vector<DirId>& line, const std::vector<std::vector<DirId>>& live, bool inside_only) {
    return std::any_of(live.begin(), live.end(), [&](const std::vector<DirId>& protected_line) {
        const DirId& live_dir = protected_line.front();
        if (std::find(line.begin(), line.end(), live_dir) != line.end()) return true;
        return !inside_only &&
               std::find(protected_line.begin(), protected_line.end(), line.front()) != protected_line.end();
    });
}

Status refuse_live(int fd, const fs::path& shown, const std::vector<std::vector<DirId>>& live, bool inside_only) {
    auto line = lineage(fd, shown);
    if (!line) return std::unexpected(std::move(line.error()));
    if (touches(*line, live, inside_only)) return schema_error::fail(std::string(LIVE_DIRECTORY_REFUSAL));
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
    auto live = live_lineages(data_dir);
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

Status move_entries(int from, int to) {
    auto names = names_in(from, "restored files");
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
        struct stat moved {}, present {};
        if (::fstatat(from, name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) return fail_at("restore " + name);
        const bool exists = ::fstatat(to, name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) return fail_at("restore " + name);
        if (exists && S_ISDIR(moved.st_mode) && S_ISDIR(present.st_mode)) {
            Fd inner_from(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Fd inner_to(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner_from || !inner_to) return fail_at("restore " + name);
            if (auto ok = move_entries(inner_from.get(), inner_to.get()); !ok) return ok;
            // The directory as the snapshot has it: its mode and times, as restic sets them.
            const struct timespec times[2] = {moved.st_atim, moved.st_mtim};
            if (::fchmod(inner_to.get(), moved.st_mode & 07777) != 0 || ::futimens(inner_to.get(), times) != 0) {
                return fail_at("restore " + name);
            }
            if (::unlinkat(from, name.c_str(), AT_REMOVEDIR) != 0) return fail_at("restore " + name);
            continue;
        }
        if (exists && (S_ISDIR(moved.st_mode) || S_ISDIR(present.st_mode))) {
            return schema_error::fail(fmt::format("restore {}: a directory and a file have the same name", name));
        }
        if (::renameat(from, name.c_str(), to, name.c_str()) != 0) return fail_at("restore " + name);
    }
    return {};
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
    return remove_tree(target_, name_);
}

}  // namespace morvane::host_core::backup
