#include "host_core/files/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host_core/files/cache_dir.hpp"
#include "host_core/files/replace_file.hpp"
#include "log_init/log.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace {

// How often a waiting `lock_exclusive` tries again; the holders keep the lock for one
// read and one replacement of a small file.
constexpr std::chrono::milliseconds RETRY_EVERY{10};
// Tries of `lock_all_for_process` when the holder it was refused by is gone before it can
// be named.
constexpr int HOLDER_LOOKUPS = 8;

ErrorInfo lock_error(const std::filesystem::path& path, const std::string& cause) {
    return schema_error::context_error(cause, "lock " + text::from_utf8_lossy(path.native()));
}

struct flock whole_file(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end, however the file grows
    return range;
}

// The holder of a lock on the file `fd` that this process could not take, if one has it.
std::expected<std::optional<pid_t>, int> holder_of(int fd) {
    struct flock holder = whole_file(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &holder) != 0) return std::unexpected(errno);
    if (holder.l_type == F_UNLCK) return std::nullopt;
    return holder.l_pid > 0 ? holder.l_pid : 0;
}

// What is at `name` in `dir` and is no lock file of this user's: not a regular file, or
// another user's, or open to group or others. Nothing when it is one, or nothing is there.
std::optional<std::string> foreign_lock_entry(const StateDir& dir, const std::filesystem::path& name) {
    struct stat info {};
    if (::fstatat(dir.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    if (S_ISDIR(info.st_mode)) return "a directory";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (info.st_uid != ::geteuid()) return fmt::format("owned by uid {}", info.st_uid);
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return fmt::format("open to group or others (mode {:04o})", info.st_mode & 07777);
    }
    return std::nullopt;
}

// Whether `dir` is this user's own and closed to everyone else: nobody else can have put
// anything in it since, nor reach what it holds by name.
bool closed_to_others(const StateDir& dir) {
    struct stat info {};
    return ::fstat(dir.fd.get(), &info) == 0 && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

Result<runtime::Fd> open_lock_file(const StateDir& dir, const std::filesystem::path& name) {
    // Something another user planted while the directory was open to others, or the
    // operator opened to them: moved aside and removed, never followed, and the lock file
    // made afresh. A descriptor opened before refers to the moved file and holds nothing of
    // ours. A rename moves a tree however deep, where the removal has a bound.
    if (closed_to_others(dir)) {
        if (auto foreign = foreign_lock_entry(dir, name)) {
            const std::string path = text::from_utf8_lossy((dir.path / name).native());
            auto aside = put_aside(dir.fd.get(), name.native());
            if (!aside) {
                return std::unexpected(
                    lock_error(dir.path / name, fmt::format("{}; could not move it aside ({})", *foreign,
                                                            aside.error().display())));
            }
            MORVANE_WARN("moved aside what is no lock file of this user's in the lock directory",
                         {{"path", path}, {"found", *foreign}, {"moved_to", *aside}});
        }
    }
    auto fd = open_state_file(dir, name, O_RDWR, true);
    if (!fd) return std::unexpected(lock_error(dir.path / name, fd.error().cause));
    return std::move(*fd);
}

Result<runtime::Fd> open_lock_file(const std::filesystem::path& path) {
    auto dir = open_state_dir(path.parent_path());
    if (!dir) return std::unexpected(lock_error(path, dir_fault_cause(dir.error()).cause));
    return open_lock_file(*dir, path.filename());
}

namespace {

// A lock of `operation` (LOCK_EX, LOCK_SH) on the lock file at `path`, as lock_exclusive.
Result<runtime::Fd> lock_waiting(const std::filesystem::path& path, int operation, std::chrono::seconds wait,
                                 std::stop_token stop) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd->get(), operation | LOCK_NB) == 0) return fd;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return std::unexpected(lock_error(path, errno_message(err)));
        if (stop.stop_requested()) return std::unexpected(lock_error(path, "stopped while held by another process"));
        if (std::chrono::steady_clock::now() >= until) {
            return std::unexpected(
                lock_error(path, fmt::format("held by another process for {} seconds", wait.count())));
        }
        std::this_thread::sleep_for(RETRY_EVERY);
    }
}

}  // namespace

Result<runtime::Fd> lock_exclusive(const std::filesystem::path& path, std::chrono::seconds wait,
                                   std::stop_token stop) {
    return lock_waiting(path, LOCK_EX, wait, std::move(stop));
}

Result<runtime::Fd> lock_shared(const std::filesystem::path& path, std::chrono::seconds wait, std::stop_token stop) {
    return lock_waiting(path, LOCK_SH, wait, std::move(stop));
}

Result<bool> try_exclusive(const runtime::Fd& fd, const std::filesystem::path& path) {
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK) return false;
        return std::unexpected(lock_error(path, errno_message(err)));
    }
}

Result<std::variant<runtime::Fd, LockHolder>> lock_for_process(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    std::vector<LockTarget> targets;
    targets.push_back({std::move(*fd), path});
    auto locked = lock_all_for_process(targets);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (*locked) return **locked;
    return std::move(targets.front().fd);
}

Result<std::optional<LockHolder>> lock_all_for_process(const std::vector<LockTarget>& targets) {
    struct Identity {
        dev_t dev;
        ino_t ino;
        std::size_t index;
    };
    std::vector<Identity> order;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        struct stat info {};
        if (::fstat(targets[i].fd.get(), &info) != 0) return std::unexpected(lock_error(targets[i].path, errno_message(errno)));
        const bool seen = std::ranges::any_of(order, [&](const Identity& o) { return o.dev == info.st_dev && o.ino == info.st_ino; });
        if (!seen) order.push_back({info.st_dev, info.st_ino, i});
    }
    std::ranges::sort(order, [](const Identity& a, const Identity& b) { return std::pair(a.dev, a.ino) < std::pair(b.dev, b.ino); });

    const auto release = [&](std::size_t taken) {
        for (std::size_t k = 0; k < taken; ++k) {
            struct flock unlock = whole_file(F_UNLCK);
            ::fcntl(targets[order[k].index].fd.get(), F_SETLK, &unlock);
        }
    };
    std::size_t refused = 0;
    for (int attempt = 0; attempt < HOLDER_LOOKUPS; ++attempt) {
        std::size_t taken = 0;
        for (; taken < order.size(); ++taken) {
            const LockTarget& target = targets[order[taken].index];
            struct flock range = whole_file(F_WRLCK);
            int rc = 0;
            while ((rc = ::fcntl(target.fd.get(), F_SETLK, &range)) != 0 && errno == EINTR) {
            }
            if (rc == 0) continue;
            const int err = errno;
            if (err != EACCES && err != EAGAIN && err != EWOULDBLOCK) {
                release(taken);
                return std::unexpected(lock_error(target.path, errno_message(err)));
            }
            refused = order[taken].index;
            break;
        }
        if (taken == order.size()) return std::nullopt;
        release(taken);
        // Named in the order given: the first of the files another process holds now.
        std::vector<std::size_t> given(order.size());
        std::ranges::transform(order, given.begin(), [](const Identity& o) { return o.index; });
        std::ranges::sort(given);
        for (const std::size_t i : given) {
            auto holder = holder_of(targets[i].fd.get());
            if (!holder) return std::unexpected(lock_error(targets[i].path, errno_message(holder.error())));
            if (*holder) return LockHolder{**holder, i};
        }
        // Unlocked by now: the holder ended between the two calls; try again.
    }
    return LockHolder{0, refused};
}

}  // namespace morvane::host_core::files
