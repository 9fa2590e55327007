#include "host_core/files/state_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "host_core/path_text.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace fs = std::filesystem;

namespace {

using Kind = PathFault::Kind;

// Tries of `open_state_file` when a file it was about to create appeared meanwhile, or
// one it found went away.
constexpr int OPEN_ATTEMPTS = 8;

constexpr mode_t GROUP_OTHER_ACCESS = S_IRWXG | S_IRWXO;

StateFileFault system_fault(int err) { return StateFileFault{errno_message(err), false, err}; }

}  // namespace

std::expected<StateDir, PathFault> open_state_dir(const fs::path& dir) {
    auto walked = walk_path(dir.empty() ? fs::path(".") : dir, WalkEnd::directory);
    if (!walked) return std::unexpected(std::move(walked.error()));
    struct stat info {};
    if (::fstat(walked->dir.get(), &info) != 0) {
        return path_fault(Kind::system, walked->path, {errno, std::generic_category()});
    }
    if (auto wrong = open_to_others(info, Sticky::allowed)) {
        wrong->path = walked->path;
        return std::unexpected(std::move(*wrong));
    }
    const bool shared = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return StateDir{std::move(walked->dir), std::move(walked->path), shared};
}

std::optional<StateFileFault> untrusted_state_file(const struct stat& info, const StateDir& dir, FileUse use) {
    if (!S_ISREG(info.st_mode)) return StateFileFault{"not a regular file", dir.shared};
    // Whatever the directory's mode is now: it may have been open to others a minute ago.
    if (info.st_uid != ::geteuid()) return StateFileFault{fmt::format("owned by uid {}", info.st_uid), true};
    // Read access is enough to hold a lock against the daemon, and in a shared directory
    // to keep a descriptor of a file the daemon goes on trusting; elsewhere a file of this
    // user's that group and others may read was written by no one else.
    const mode_t closed = dir.shared || use == FileUse::lock ? GROUP_OTHER_ACCESS : (S_IWGRP | S_IWOTH);
    if ((info.st_mode & closed) != 0) {
        return StateFileFault{fmt::format("open to group or others (mode {:04o})", info.st_mode & 07777), true};
    }
    return std::nullopt;
}

std::expected<runtime::Fd, StateFileFault> open_state_file(const StateDir& dir, const fs::path& name, int flags,
                                                           bool create) {
    // O_NONBLOCK: a FIFO at the name is opened without waiting for a writer, and refused
    // below. A missing file is created exclusively, so that a file another user makes
    // at the name meanwhile is found and checked rather than opened as ours.
    const int open_flags = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    runtime::Fd fd;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS && !fd; ++attempt) {
        fd = runtime::Fd(::openat(dir.fd.get(), name.c_str(), open_flags));
        if (fd) break;
        int err = errno;
        if (err == ENOENT && create) {
            fd = runtime::Fd(::openat(dir.fd.get(), name.c_str(), open_flags | O_CREAT | O_EXCL, 0600));
            if (fd) break;
            err = errno;
            if (err == EEXIST) continue;
        }
        struct stat info {};
        if (err == ELOOP && ::fstatat(dir.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode)) {
            return std::unexpected(StateFileFault{"a symbolic link", dir.shared, err});
        }
        return std::unexpected(system_fault(err));
    }
    if (!fd) return std::unexpected(system_fault(EEXIST));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_fault(errno));
    if (auto wrong = untrusted_state_file(info, dir, (flags & O_ACCMODE) == O_RDONLY ? FileUse::read : FileUse::lock)) {
        return std::unexpected(std::move(*wrong));
    }
    return fd;
}

StateFileFault dir_fault_cause(const PathFault& fault) {
    switch (fault.kind) {
        case Kind::missing:
        case Kind::not_created:
        case Kind::system: return StateFileFault{errno_message(fault.error.value()), false, fault.error.value()};
        case Kind::not_directory:
        case Kind::too_many_links: return StateFileFault{describe_fault(fault, errno_message), false};
        default: return StateFileFault{describe_fault(fault, errno_message), true};
    }
}

Status make_directories(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    auto made = walk_path(dir, WalkEnd::directory, true, mode);
    if (made) return {};
    return std::unexpected(
        schema_error::context_error(describe_fault(made.error(), errno_message), "create " + path_text(dir)));
}

Result<fs::path> private_state_subdir(const fs::path& dir, const fs::path& name) {
    const fs::path path = dir / name;
    const auto unsafe = [&](const std::string& cause) {
        return std::unexpected(schema_error::context_error(cause, "unsafe state directory " + path_text(path)));
    };
    const auto create_failed_because = [&](const std::string& cause) {
        return std::unexpected(schema_error::context_error(cause, "create " + path_text(path)));
    };
    const auto create_failed = [&](int err) { return create_failed_because(errno_message(err)); };
    if (!dir.empty()) {
        auto made = walk_path(dir, WalkEnd::directory, true, 0755);
        if (!made) return create_failed_because(describe_fault(made.error(), errno_message));
    }
    auto state = open_state_dir(dir);
    if (!state) return unsafe(describe_fault(state.error(), errno_message));
    if (::mkdirat(state->fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return create_failed(errno);
    runtime::Fd sub(::openat(state->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
        const int err = errno;
        struct stat info {};
        if (::fstatat(state->fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            return unsafe("a symbolic link");
        }
        return unsafe(err == ENOTDIR ? "not a directory" : errno_message(err));
    }
    struct stat info {};
    if (::fstat(sub.get(), &info) != 0) return unsafe(errno_message(errno));
    if (info.st_uid != ::geteuid()) return unsafe(fmt::format("owned by uid {}", info.st_uid));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unsafe(fmt::format("writable by group or others (mode {:04o})", info.st_mode & 07777));
    }
    return state->path / name;
}

}  // namespace morvane::host_core::files
