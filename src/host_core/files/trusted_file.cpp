#include "host_core/files/trusted_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "text/text.hpp"

namespace morvane::host_core::files {

namespace fs = std::filesystem;

namespace {

// A name that leads to nothing, or to something other than a regular file, reads as the
// system would word opening it; what is untrustworthy on the way names its path.
std::unexpected<TrustFault> walk_failed(const PathFault& fault, std::string (*system_text)(int err)) {
    using Kind = PathFault::Kind;
    if (fault.kind == Kind::missing) return std::unexpected(TrustFault{system_text(ENOENT), true, ENOENT});
    if (fault.kind == Kind::not_regular_file) {
        struct stat info {};
        if (::lstat(fault.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return std::unexpected(TrustFault{system_text(EISDIR), false, EISDIR});
        }
        return std::unexpected(TrustFault{"not a regular file"});
    }
    const bool untrusted =
        fault.kind == Kind::foreign_owner || fault.kind == Kind::shared || fault.kind == Kind::foreign_link;
    return std::unexpected(TrustFault{describe_fault(fault, system_text), false, fault.error.value(), untrusted});
}

std::unexpected<TrustFault> call_failed(int err, std::string (*system_text)(int err)) {
    return std::unexpected(TrustFault{system_text(err), err == ENOENT, err});
}

}  // namespace

std::optional<std::string> untrusted_file(const struct stat& info, const fs::path& path) {
    const uid_t self = ::geteuid();
    const bool owner_ok = info.st_uid == 0 || info.st_uid == self;
    if (S_ISREG(info.st_mode) && owner_ok && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    const std::string path_text = text::from_utf8_lossy(path.native());
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    const std::string trusted = self == 0 ? "root" : fmt::format("root or uid {}", self);
    return fmt::format("{} is owned by uid {} with mode {:04o}; only a file of {} that group and others cannot write "
                       "is trusted",
                       path_text, info.st_uid, info.st_mode & 07777, trusted);
}

std::expected<TrustedFile, TrustFault> open_trusted_file(const fs::path& path, std::string (*system_text)(int err)) {
    if (path.empty()) return std::unexpected(TrustFault{system_text(ENOENT), true, ENOENT});
    auto walked = walk_path(path, WalkEnd::file);
    if (!walked) return walk_failed(walked.error(), system_text);
    // No link is followed at the last name: the walk found a regular file there, and
    // one put there since is refused rather than followed.
    runtime::Fd fd(::openat(walked->dir.get(), walked->path.filename().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return call_failed(errno, system_text);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return call_failed(errno, system_text);
    if (auto wrong = untrusted_file(info, walked->path)) {
        return std::unexpected(TrustFault{std::move(*wrong), false, 0, S_ISREG(info.st_mode)});
    }
    return TrustedFile{std::move(fd), std::move(walked->path)};
}

std::expected<fs::path, TrustFault> trusted_program(const fs::path& path, std::string (*system_text)(int err)) {
    if (path.empty()) return std::unexpected(TrustFault{system_text(ENOENT), true, ENOENT});
    auto walked = walk_path(path, WalkEnd::file);
    if (!walked) return walk_failed(walked.error(), system_text);
    struct stat info {};
    if (::fstatat(walked->dir.get(), walked->path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return call_failed(errno, system_text);
    }
    if (auto wrong = untrusted_file(info, walked->path)) {
        return std::unexpected(TrustFault{std::move(*wrong), false, 0, S_ISREG(info.st_mode)});
    }
    return std::move(walked->path);
}

}  // namespace morvane::host_core::files
