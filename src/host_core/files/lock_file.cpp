#include "host_core/files/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace {

// How often a waiting `lock_exclusive` tries again; the holders keep the lock for one
// read and one replacement of a small file.
constexpr std::chrono::milliseconds RETRY_EVERY{10};
// Tries of `lock_for_process` when the holder it was refused by is gone before it can be
// named.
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

}  // namespace

Result<runtime::Fd> open_lock_file(const StateDir& dir, const std::filesystem::path& name) {
    auto fd = open_state_file(dir, name, O_RDWR, true);
    if (!fd) return std::unexpected(lock_error(dir.path / name, fd.error().cause));
    return std::move(*fd);
}

Result<runtime::Fd> open_lock_file(const std::filesystem::path& path) {
    auto dir = open_state_dir(path.parent_path());
    if (!dir) return std::unexpected(lock_error(path, dir_fault_cause(dir.error()).cause));
    auto fd = open_state_file(*dir, path.filename(), O_RDWR, true);
    if (!fd) return std::unexpected(lock_error(path, fd.error().cause));
    return std::move(*fd);
}

Result<runtime::Fd> lock_exclusive(const std::filesystem::path& path, std::chrono::seconds wait) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return fd;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return std::unexpected(lock_error(path, errno_message(err)));
        if (std::chrono::steady_clock::now() >= until) {
            return std::unexpected(
                lock_error(path, fmt::format("held by another process for {} seconds", wait.count())));
        }
        std::this_thread::sleep_for(RETRY_EVERY);
    }
}

Result<std::variant<runtime::Fd, LockHolder>> lock_for_process(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    for (int attempt = 0;; ++attempt) {
        struct flock range = whole_file(F_WRLCK);
        if (::fcntl(fd->get(), F_SETLK, &range) == 0) return std::move(*fd);
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EACCES && err != EAGAIN) return std::unexpected(lock_error(path, errno_message(err)));
        struct flock holder = whole_file(F_WRLCK);
        if (::fcntl(fd->get(), F_GETLK, &holder) != 0) return std::unexpected(lock_error(path, errno_message(errno)));
        // Unlocked by now: the holder ended between the two calls; try again.
        if (holder.l_type != F_UNLCK || attempt + 1 >= HOLDER_LOOKUPS) return LockHolder{holder.l_pid > 0 ? holder.l_pid : 0};
    }
}

}  // namespace morvane::host_core::files
