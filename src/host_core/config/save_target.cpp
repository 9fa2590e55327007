#include "host_core/config/save_target.hpp"
#include "host_core/config/io_text.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/walk_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

namespace {

std::string failed(const fs::path& path, int err) { return path_text(path) + ": " + files::errno_message(err); }

std::string cause(const files::PathFault& fault) { return files::describe_fault(fault, files::errno_message); }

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
