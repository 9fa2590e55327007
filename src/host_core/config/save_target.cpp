#include "host_core/config/save_target.hpp"
#include "host_core/config/io_text.hpp"
#include "host_core/files/walk_path.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

namespace {

using Kind = files::PathFault::Kind;

std::string failed(const fs::path& path, int err) { return path_text(path) + ": " + os_error_text(err); }

std::string cause(const files::PathFault& fault) {
    const std::string path = path_text(fault.path);
    switch (fault.kind) {
        case Kind::foreign_owner: return fmt::format("{} is owned by uid {}", path, fault.uid);
        case Kind::shared: return fmt::format("{} can be written by group or others (mode {:04o})", path, fault.mode);
        case Kind::foreign_link: return fmt::format("{} is a symbolic link owned by uid {}", path, fault.uid);
        case Kind::link: return path + " is a symbolic link";
        case Kind::not_directory: return path + " is not a directory";
        case Kind::not_regular_file: return path + " is not a regular file";
        case Kind::missing: return path + " does not exist";
        case Kind::too_many_links: return path + ": too many levels of symbolic links";
        case Kind::not_created:
        case Kind::system: break;
    }
    return failed(fault.path, fault.error.value());
}

// The file the link leads to. The walk holds the directories on the way to the sticky
// rule; the file's own directory may not be written by anyone else at all.
Result<fs::path> walk(const fs::path& link) {
    auto walked = files::walk_path(link, files::WalkEnd::file);
    if (!walked) return schema_error::fail(cause(walked.error()));
    const fs::path dir = walked->path.parent_path();
    struct stat info {};
    if (::fstat(walked->dir.get(), &info) != 0) return schema_error::fail(failed(dir, errno));
    if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
        wrong->path = dir;
        return schema_error::fail(cause(*wrong));
    }
    return std::move(walked->path);
}

}  // namespace

Result<fs::path> save_target(const fs::path& config_path) {
    struct stat info {};
    if (::lstat(config_path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return config_path;
    return schema_error::with_context(walk(config_path), "write through the link " + path_text(config_path));
}

}  // namespace morvane::host_core::config
