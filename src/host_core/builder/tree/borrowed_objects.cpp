#include "host_core/builder/tree/borrowed_objects.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host_core/builder/tree/private_files.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

constexpr const char* ALTERNATES = "alternates";
// Far more than one path; a longer file is not the daemon's whatever it holds.
constexpr std::size_t MOST_BYTES = 64 * 1024;

// What the alternates file in the open directory `info` holds: absent when there is none,
// and a text no path can be (a NUL) when it is no regular file or cannot be read.
std::optional<std::string> held_text(int info) {
    const std::string unreadable(1, '\0');
    const int fd = ::openat(info, ALTERNATES, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional(unreadable);
    const UniqueFd file(fd);
    struct stat seen {};
    if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode)) return unreadable;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) return unreadable;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > MOST_BYTES) return unreadable;
    }
}

}  // namespace

Result<std::optional<std::string>> own_borrowed_objects(const BuilderPaths& paths, const fs::path& checkout) {
    const fs::path git_dir = checkout / ".git";
    struct stat seen {};
    if (::lstat(git_dir.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return std::nullopt;
    const bool slot = checkout.lexically_normal() != paths.repo.lexically_normal();
    const fs::path info = git_dir / "objects" / "info";
    const fs::path file = info / ALTERNATES;
    // builder/repo may hold no directory for the file, and needs none.
    if (!slot && ::lstat(info.c_str(), &seen) != 0 && errno == ENOENT) return std::nullopt;
    auto dir = open_private_dir(paths.work_dir, info.lexically_relative(paths.work_dir), slot);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const auto held = held_text(dir->get());
    if (!slot) {
        if (!held) return std::nullopt;
        if (::unlinkat(dir->get(), ALTERNATES, 0) != 0 && errno != ENOENT) {
            const auto failed = last_error();
            return std::unexpected(schema_error::context_error(failed, fmt::format("remove {}", path_text(file))));
        }
        return fmt::format("{} named objects for {} to borrow", path_text(file), path_text(paths.repo));
    }
    const fs::path objects = paths.repo / ".git" / "objects";
    const std::string own = objects.string() + "\n";
    if (auto written = files::replace_file(file, own, files::READABLE_FILE_MODE, "tmp"); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (!held) return fmt::format("{} was removed", path_text(file));
    if (*held != own) return fmt::format("{} named other objects than {}", path_text(file), path_text(objects));
    return std::nullopt;
}

}  // namespace morvane::host_core::builder
