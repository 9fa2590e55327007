#include "host_core/files/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "runtime/fd.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace fs = std::filesystem;

namespace {

ErrorInfo read_error(const fs::path& path, const std::string& cause) {
    return schema_error::context_error(cause, "read " + text::from_utf8_lossy(path.native()));
}

// The whole of an open regular file, up to `limit` bytes; the cause of a failure.
std::expected<std::string, std::string> read_open_file(int fd, std::size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_message(errno));
    // One byte more than the limit tells a file that is too large, even one that grew
    // since fstat.
    std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > limit) break;
            bytes.resize(limit + 1);
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_message(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) return std::unexpected(fmt::format("larger than {} bytes", limit));
    bytes.resize(done);
    return bytes;
}

// The state file at `path`, open for reading and checked, or why not.
std::expected<runtime::Fd, StateFileFault> open_for_reading(const fs::path& path) {
    auto dir = open_state_dir(path.parent_path());
    if (!dir) return std::unexpected(dir_fault_cause(dir.error()));
    return open_state_file(*dir, path.filename(), O_RDONLY, false);
}

}  // namespace

std::expected<std::string, std::string> read_open_regular_file(int fd, std::size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_message(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
    return read_open_file(fd, limit);
}

std::string nofollow_open_failure(const fs::path& path, int err) {
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "a symbolic link";
    return errno_message(err);
}

Result<std::string> read_replaced_file(const fs::path& path, std::size_t limit) {
    // Opening does not wait for a FIFO's writer; what was opened is checked before reading.
    runtime::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(read_error(path, nofollow_open_failure(path, errno)));
    auto bytes = read_open_regular_file(fd.get(), limit);
    if (!bytes) return std::unexpected(read_error(path, bytes.error()));
    return std::move(*bytes);
}

Result<std::string> read_state_file(const fs::path& path, std::size_t limit) {
    auto fd = open_for_reading(path);
    if (!fd) return std::unexpected(read_error(path, fd.error().cause));
    auto bytes = read_open_file(fd->get(), limit);
    if (!bytes) return std::unexpected(read_error(path, bytes.error()));
    return std::move(*bytes);
}

std::optional<ErrorInfo> state_file_refusal(const fs::path& path) {
    auto fd = open_for_reading(path);
    if (fd || !fd.error().untrusted) return std::nullopt;
    return read_error(path, fd.error().cause);
}

}  // namespace morvane::host_core::files
