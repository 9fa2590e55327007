#include "host_core/config/save_target.hpp"
#include "host_core/config/io_text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int LINKS_MAX = 40;

std::string failed(const fs::path& path, int err) { return path_text(path) + ": " + os_error_text(err); }

// What makes a directory's names open to other users; absent when nothing does. Only
// root and this process's user may own it, and neither group nor others may write in
// it, unless it is sticky and `sticky_will_do`.
std::optional<std::string> open_to_others(const struct stat& info, const fs::path& dir, bool sticky_will_do) {
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return fmt::format("{} is owned by uid {}", path_text(dir), info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky_will_do && (info.st_mode & S_ISVTX) != 0))
        return fmt::format("{} can be written by group or others (mode {:04o})", path_text(dir), info.st_mode & 07777);
    return std::nullopt;
}

// The names of a path after its root, pushed so that the first comes off the back first.
void push_names(std::vector<fs::path>& pending, const fs::path& path) {
    const fs::path relative = path.relative_path();
    const std::vector<fs::path> names(relative.begin(), relative.end());
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

// The walk itself: each directory is checked before a name in it is looked up, so no
// other user can change what a name means between the look and the write.
Result<fs::path> walk(const fs::path& absolute) {
    fs::path dir = "/";  // where the walk stands: a directory reached without links
    std::vector<fs::path> pending;
    push_names(pending, absolute);
    int links = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        struct stat dir_info {};
        if (::lstat(dir.c_str(), &dir_info) != 0) return schema_error::fail(failed(dir, errno));
        if (auto wrong = open_to_others(dir_info, dir, true)) return schema_error::fail(*wrong);
        if (name == "..") {
            dir = dir.parent_path();
            continue;
        }
        const fs::path here = dir / name;
        struct stat info {};
        if (::lstat(here.c_str(), &info) != 0) {
            if (errno == ENOENT) return schema_error::fail(path_text(here) + " does not exist");
            return schema_error::fail(failed(here, errno));
        }
        if (S_ISLNK(info.st_mode)) {
            // Whoever owns a link in a sticky directory may replace it.
            if (info.st_uid != 0 && info.st_uid != ::geteuid())
                return schema_error::fail(fmt::format("{} is a symbolic link owned by uid {}", path_text(here), info.st_uid));
            if (++links > LINKS_MAX) return schema_error::fail(path_text(here) + ": too many levels of symbolic links");
            std::error_code ec;
            const fs::path target = fs::read_symlink(here, ec);
            if (ec) return schema_error::fail(failed(here, ec.value()));
            if (target.is_absolute()) dir = "/";
            push_names(pending, target);
            continue;
        }
        if (pending.empty()) {
            if (!S_ISREG(info.st_mode)) return schema_error::fail(path_text(here) + " is not a regular file");
            if (auto wrong = open_to_others(dir_info, dir, false)) return schema_error::fail(*wrong);
            return here;
        }
        if (!S_ISDIR(info.st_mode)) return schema_error::fail(path_text(here) + " is not a directory");
        dir = here;
    }
    return schema_error::fail(path_text(dir) + " is not a regular file");
}

}  // namespace

Result<fs::path> save_target(const fs::path& config_path) {
    struct stat info {};
    if (::lstat(config_path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return config_path;
    std::error_code ec;
    const fs::path absolute = fs::absolute(config_path, ec);
    Result<fs::path> target = ec ? schema_error::fail(failed(config_path, ec.value())) : walk(absolute);
    return schema_error::with_context(std::move(target), "write through the link " + path_text(config_path));
}

}  // namespace morvane::host_core::config
