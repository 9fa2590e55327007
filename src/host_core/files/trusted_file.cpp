#include "host_core/files/trusted_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "host_core/config/io_text.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace fs = std::filesystem;

namespace {

// A name that leads to nothing, or to something other than a regular file, reads as the
// system would word opening it; what is untrustworthy on the way names its path.
// Whose files are trusted: root, and the user this process runs as.
std::string trusted_users() {
    const uid_t self = ::geteuid();
    return self == 0 ? "root" : fmt::format("root or uid {}", self);
}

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
    std::string cause = describe_fault(fault, system_text);
    // How the way to the file is made one no one else can change.
    const std::string dir = config::shell_word(fault.path);
    if (fault.kind == Kind::shared) cause += fmt::format("; run `chmod go-w {}`", dir);
    if (fault.kind == Kind::foreign_owner) cause += fmt::format("; keep the file in a directory of {}", trusted_users());
    if (fault.kind == Kind::foreign_link) cause += "; name the file without that link";
    return std::unexpected(TrustFault{std::move(cause), false, fault.error.value(), untrusted});
}

std::unexpected<TrustFault> call_failed(int err, std::string (*system_text)(int err)) {
    return std::unexpected(TrustFault{system_text(err), err == ENOENT, err});
}

}  // namespace

std::optional<std::string> untrusted_file(const struct stat& info, const fs::path& path) {
    const uid_t self = ::geteuid();
    const bool owner_ok = info.st_uid == 0 || info.st_uid == self;
    const bool shared = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (S_ISREG(info.st_mode) && owner_ok && !shared) return std::nullopt;
    const std::string path_text = text::from_utf8_lossy(path.native());
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    // The mend: another user may have written it, so its content is to be looked at first.
    const std::string word = config::shell_word(path);
    std::string fix;
    if (!owner_ok) fix = fmt::format("`chown {} {}`", self == 0 ? std::string("root") : std::to_string(self), word);
    if (shared) fix += fmt::format("{}`chmod go-w {}`", fix.empty() ? "" : " and ", word);
    return fmt::format("{} is owned by uid {} with mode {:04o}; only a file of {} that group and others cannot write "
                       "is trusted; check what it holds, then run {}",
                       path_text, info.st_uid, info.st_mode & 07777, trusted_users(), fix);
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
