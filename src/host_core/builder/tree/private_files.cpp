/*
 * Opens, creates and copies the builder's files and directories, judging each by the owner and
 * mode of the object actually opened. Directories are walked one name at a time, each opened
 * relative to the descriptor of its parent and checked through its own descriptor, so renaming a
 * path midway does not change what was checked. The two `ensure_` functions apply that walk to the
 * builder's directory layout. Copies go through `create_fresh` for the destination and
 * `copy_contents` for the bytes, which are hashed in the same pass.
 */
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/os_error.hpp"
#include "host_core/sha256.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

using Kind = files::PathFault::Kind;

std::unexpected<schema_error::ErrorInfo> unsafe(const fs::path& dir, std::string what) {
    return std::unexpected(schema_error::context_error(what, fmt::format("unsafe builder directory {}", path_text(dir))));
}

std::unexpected<schema_error::ErrorInfo> create_failed(std::error_code ec, const fs::path& dir) {
    return std::unexpected(schema_error::context_error(ec, fmt::format("create builder directory {}", path_text(dir))));
}

// Looks at the open descriptor and not the path; `dir` serves only to word the failure.
Status check_dir(int fd, const fs::path& dir) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return open_failed(last_error(), dir);
    if (!S_ISDIR(info.st_mode)) return unsafe(dir, "not a directory");
    if (auto wrong = foreign_or_shared(info)) return unsafe(dir, *wrong);
    return {};
}

// One directory inside an open one, made first when missing and `create` says so.
Result<UniqueFd> open_below(int parent, const fs::path& name, const fs::path& dir, bool create) {
    // Runs at most twice: a missing directory is made on the first pass and opened on the second.
    // If it has vanished again by then, `made` ends the loop and ENOENT is reported.
    for (bool made = false;; made = true) {
        const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        const int err = errno;
        if (err == ENOENT && create && !made) {
            // EEXIST is accepted because another process may have made the name since the failed
            // open. The next pass opens whatever is there, and the caller still checks its owner
            // and mode.
            if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return create_failed(last_error(), dir);
            continue;
        }
        // With O_DIRECTORY a link is refused like anything else that is not a directory.
        struct stat info {};
        // Linux answers ENOTDIR for a link opened with both O_DIRECTORY and O_NOFOLLOW, so the
        // entry itself is examined to tell a link from a plain file. The open was already refused;
        // this only picks the wording.
        if (err == ELOOP || (err == ENOTDIR && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(info.st_mode))) {
            return unsafe(dir, "a symbolic link");
        }
        if (err == ENOTDIR) return unsafe(dir, "not a directory");
        return open_failed(std::error_code(err, std::generic_category()), dir);
    }
}

// A failed walk to the work directory, worded as the builder's other failures are.
std::unexpected<schema_error::ErrorInfo> walk_failed(const files::PathFault& fault) {
    switch (fault.kind) {
        case Kind::missing:
        case Kind::too_many_links:
        case Kind::system: return open_failed(fault.error, fault.path);
        case Kind::not_created: return create_failed(fault.error, fault.path);
        default: return unsafe(fault.path, fault_text(fault));
    }
}

}  // namespace

std::unexpected<schema_error::ErrorInfo> open_failed(std::error_code ec, const fs::path& dir) {
    return std::unexpected(schema_error::context_error(ec, fmt::format("open builder directory {}", path_text(dir))));
}

std::string fault_text(const files::PathFault& fault) {
    switch (fault.kind) {
        case Kind::foreign_owner: return fmt::format("owned by uid {}", fault.uid);
        case Kind::shared: return fmt::format("writable by group or others (mode {:04o})", fault.mode);
        case Kind::foreign_link: return fmt::format("a symbolic link owned by uid {}", fault.uid);
        case Kind::link: return "a symbolic link";
        case Kind::not_directory: return "not a directory";
        case Kind::not_regular_file: return "not a regular file";
        default: return fault.error.message();
    }
}

std::optional<std::string> foreign_or_shared(const struct stat& info) {
    // The effective user counts, since that is whom the kernel uses for file access and for the
    // owner of new files.
    const uid_t self = ::geteuid();
    if (info.st_uid != self) return fmt::format("owned by uid {}, not {}", info.st_uid, self);
    // Mode 0775 has the group write bit 0020 and is refused with "(mode 0775)"; 0755 has neither
    // bit and passes. The mask 07777 drops the file type from the message but keeps setuid, setgid
    // and sticky.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fmt::format("writable by group or others (mode {:04o})", info.st_mode & 07777);
    }
    return std::nullopt;
}

Result<UniqueFd> open_private_dir(const fs::path& work_dir, const fs::path& below, bool create) {
    // The work directory itself is held to the stricter rule below, like those inside it.
    auto walked = files::walk_path(work_dir, files::WalkEnd::directory, create, 0700, files::Sticky::refused);
    if (!walked) return walk_failed(walked.error());
    UniqueFd current(walked->dir.release());
    // The walk also accepts directories owned by root; this check does not, unless the process
    // itself runs as root.
    if (auto ok = check_dir(current.get(), work_dir); !ok) return std::unexpected(std::move(ok.error()));
    fs::path dir = work_dir;
    // For "hostd/home/.config" this opens "hostd", then "home" inside it, then ".config" inside
    // that, checking each before going deeper. An empty `below` leaves the work directory itself
    // as the result.
    for (const auto& name : below) {
        // A trailing slash yields an empty last element, which names no directory of its own.
        if (name.empty() || name == ".") continue;
        dir /= name;
        auto next = open_below(current.get(), name, dir, create);
        if (!next) return next;
        if (auto ok = check_dir(next->get(), dir); !ok) return std::unexpected(std::move(ok.error()));
        current = std::move(*next);
    }
    return current;
}

std::expected<UniqueFd, FileRefusal> open_own_file(int dir, const fs::path& name) {
    // Reads `errno` first, so it must be called straight after the failing system call. Refusals
    // made by the checks below leave `error` at 0, which lets a caller tell a missing file
    // (ENOENT) from one it must not use.
    const auto system_refusal = [] {
        const int err = errno;
        return std::unexpected(FileRefusal{std::error_code(err, std::generic_category()).message(), err});
    };
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(FileRefusal{"a symbolic link"});
        return system_refusal();
    }
    UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return system_refusal();
    if (!S_ISREG(info.st_mode)) return std::unexpected(FileRefusal{"not a regular file"});
    if (auto wrong = foreign_or_shared(info)) return std::unexpected(FileRefusal{*wrong});
    return file;
}

Status ensure_work_dirs(const BuilderPaths& paths) {
    // Parents need no entry of their own: walking to "hostd/bin" makes and checks "hostd" too.
    const std::array<fs::path, 8> leaves{fs::path("builder") / "target",    fs::path("hostd") / "bin",
                                         fs::path("hostd") / "bin-build",   fs::path("hostd") / "logs",
                                         fs::path("hostd") / "tunnel",      fs::path("hostd") / "home" / ".config",
                                         fs::path("hostd") / "git-template", fs::path("hostd") / "cargo"};
    for (const auto& leaf : leaves) {
        if (auto dir = open_private_dir(paths.work_dir, leaf, true); !dir) return std::unexpected(std::move(dir.error()));
    }
    return {};
}

Status ensure_checkout_dirs(const BuilderPaths& paths, std::uint32_t cargo_slots) {
    // A count of 0 still prepares slot 0; a count of 3 prepares slots 0, 1 and 2.
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(cargo_slots, 1); ++slot) {
        // `lexically_relative` works on the text alone, so the slot's path must begin with
        // `work_dir` as written for the walk to start there.
        auto dir = open_private_dir(paths.work_dir, paths.slot_repo(slot).lexically_relative(paths.work_dir), true);
        if (!dir) return std::unexpected(std::move(dir.error()));
    }
    return {};
}

std::expected<UniqueFd, std::error_code> create_fresh(const fs::path& path, mode_t mode) {
    // `unlink` removes a link itself and not its target, and a process still running or reading
    // the old file keeps its contents. Should the name reappear before the open, O_EXCL makes that
    // fail with EEXIST.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return UniqueFd(fd);
}

Result<std::string> copy_fresh(const fs::path& from, const fs::path& to, const std::string& context) {
    // Links are followed on the source side; only the destination is guarded against them.
    const int source_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source_fd < 0) return std::unexpected(schema_error::context_error(last_error(), context));
    const UniqueFd source(source_fd);
    return copy_fresh(source.get(), to, context);
}

Result<std::string> copy_fresh(int from, const fs::path& to, const std::string& context) {
    struct stat info {};
    if (::fstat(from, &info) != 0) return std::unexpected(schema_error::context_error(last_error(), context));
    // Moves the caller's own file position too, and fails for a source that cannot seek, such as a
    // pipe.
    if (::lseek(from, 0, SEEK_SET) != 0) return std::unexpected(schema_error::context_error(last_error(), context));
    // The earlier file at `to` is gone from here on, so a copy that fails midway leaves neither
    // the old file nor a partial one. Until the contents are complete, group and others have no
    // access.
    auto copy = create_fresh(to, 0700);
    if (!copy) return std::unexpected(schema_error::context_error(copy.error(), context));
    auto digest = copy_contents(from, copy->get());
    // Set by `fchmod` because the umask does not apply to it. A source of mode 0775 gives 0755 and
    // 0664 gives 0644; setuid, setgid and sticky bits are dropped.
    if (digest && ::fchmod(copy->get(), info.st_mode & 0755) != 0) digest = std::unexpected(last_error());
    if (!digest) {
        // A copy cut short (a full disk) would only hold the space.
        const auto failure = digest.error();
        (void)::unlink(to.c_str());
        return std::unexpected(schema_error::context_error(failure, context));
    }
    return std::move(*digest);
}

std::optional<std::vector<std::string>> dir_entries(int dir) {
    // `closedir` closes the descriptor its stream was built on, so the listing gets a duplicate
    // and the caller's `dir` stays open.
    const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (listing == nullptr) {
        // A failed `fdopendir` has not taken the duplicate over, so it is closed here.
        if (listed >= 0) ::close(listed);
        return std::nullopt;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    // The copy shares its position with `dir`: from the start, whatever read it before.
    ::rewinddir(listing);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

std::expected<std::string, std::error_code> copy_contents(int from, int to) {
    Sha256 digest;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        // `write` may take fewer bytes than offered: if 40000 of 65536 are accepted, the next
        // round offers the remaining 25536. The digest already covers the whole block, but it is
        // returned only when every write succeeded.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return std::unexpected(last_error());
            done += w;
        }
    }
    return digest.hex();
}

}  // namespace morvane::host_core::builder
