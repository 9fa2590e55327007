#include "host_core/files/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "host_core/files/read_file.hpp"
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

Result<runtime::Fd> open_lock_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO at the name is opened without waiting for a writer, and refused
    // below.
    runtime::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(lock_error(path, nofollow_open_failure(path, errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(lock_error(path, errno_message(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(lock_error(path, "not a regular file"));
    return fd;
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
