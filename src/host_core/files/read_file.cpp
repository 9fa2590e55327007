#include "host_core/files/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "runtime/fd.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

std::string nofollow_open_failure(const std::filesystem::path& path, int err) {
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "a symbolic link";
    return errno_message(err);
}

Result<std::string> read_replaced_file(const std::filesystem::path& path, std::size_t limit) {
    const std::string context = "read " + text::from_utf8_lossy(path.native());
    auto fail = [&](std::string cause) { return std::unexpected(schema_error::context_error(cause, context)); };
    // Opening does not wait for a FIFO's writer; what was opened is checked before reading.
    runtime::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(nofollow_open_failure(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_message(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // One byte more than the limit tells a file that is too large, even one that grew
    // since fstat.
    std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > limit) break;
            bytes.resize(limit + 1);
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_message(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) return fail(fmt::format("larger than {} bytes", limit));
    bytes.resize(done);
    return bytes;
}

}  // namespace morvane::host_core::files
