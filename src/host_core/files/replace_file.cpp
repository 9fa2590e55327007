#include "host_core/files/replace_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "host_core/path_text.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace fs = std::filesystem;

namespace {

// Tries before giving up on finding a free temporary name; with 62^6 names a clash is
// already unlikely once.
constexpr int NAME_ATTEMPTS = 64;
constexpr std::string_view NAME_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close's own failure (where a delayed write error shows).
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Six random letters and digits from the system's random source.
std::string random_part() {
    std::array<unsigned char, 6> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += NAME_ALPHABET[b % NAME_ALPHABET.size()];
    return out;
}

std::string temporary_name(const fs::path& target, std::string_view extension) {
    if (extension.starts_with('.')) extension.remove_prefix(1);
    std::string name = target.filename().stem().native() + "." + random_part();
    if (!extension.empty()) name += "." + std::string(extension);
    return name;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Gives the open file `fd` the owner and group of `old`, as far as this user may: where
// the group cannot be given, `mode` loses the group's access. 0, or the errno value of a
// failure other than a refusal.
int keep_ownership(int fd, const struct stat& old, mode_t& mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return 0;
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) return 0;
    if (errno != EPERM) return errno;
    if (now.st_gid == old.st_gid) return 0;
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) return 0;
    if (errno != EPERM) return errno;
    mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    return 0;
}

}  // namespace

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

Status replace_file(const fs::path& target, std::string_view bytes, mode_t mode, std::string_view temp_extension,
                    ErrnoText describe, Access access) {
    const fs::path dir = target.parent_path();
    const std::string target_name = target.filename().native();
    std::string temp_name = temporary_name(target, temp_extension);
    auto fail = [&](std::string_view step, const fs::path& what, int err) {
        return std::unexpected(schema_error::context_error(describe(err), std::string(step) + " " + path_text(what)));
    };

    // Everything below goes through this one descriptor of the directory.
    Fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return fail("write", dir / temp_name, errno);
    struct stat dir_info {};
    if (::fstat(dir_fd.get(), &dir_info) != 0) return fail("write", dir / temp_name, errno);
    if ((dir_info.st_mode & (S_IWGRP | S_IWOTH)) != 0) mode &= ~static_cast<mode_t>(S_IRWXG | S_IRWXO);
    struct stat old {};
    const bool keep = access == Access::kept &&
                      ::fstatat(dir_fd.get(), target_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    if (keep) mode = old.st_mode & 07777;

    int fd = -1;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        if (attempt > 0) temp_name = temporary_name(target, temp_extension);
        // O_EXCL: whatever stands at the name already, a link included, is never opened.
        fd = ::openat(dir_fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return fail("write", dir / temp_name, errno);
    Fd file(fd);
    const fs::path temp_path = dir / temp_name;
    auto discard = [&](std::string_view step, const fs::path& what, int err) {
        ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
        return fail(step, what, err);
    };

    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (keep) {
        if (const int err = keep_ownership(file.get(), old, mode); err != 0) {
            return discard("keep the owner and group of", target, err);
        }
    }
    if (::fchmod(file.get(), mode) != 0) return discard("write", temp_path, errno);
    if (const int err = write_all(file.get(), bytes); err != 0) return discard("write", temp_path, err);
    if (::fsync(file.get()) != 0) return discard("write", temp_path, errno);
    if (const int err = file.close(); err != 0) return discard("write", temp_path, err);
    if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), target_name.c_str()) != 0)
        return discard("replace", target, errno);
    // Makes the rename itself durable. EINVAL: a file system that cannot sync
    // directories; nothing more can be done there.
    if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) return fail("sync", dir.empty() ? fs::path(".") : dir, errno);
    return {};
}

}  // namespace morvane::host_core::files
