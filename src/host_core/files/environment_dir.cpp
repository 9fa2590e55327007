#include "host_core/files/environment_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/os_error.hpp"
#include "runtime/fd.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {
namespace fs = std::filesystem;
namespace {

using Kind = PathFault::Kind;

// Mode of the directories the daemon makes: the container reads its .ai directory as
// whichever user its image runs.
constexpr mode_t ENV_DIR_MODE = 0755;

// What is at `name` in `parent` when it could not be opened as a directory without
// following a link.
std::unexpected<PathFault> not_openable(int parent, const std::string& name, const fs::path& path, int err) {
    if (err == ENOENT) return path_fault(Kind::missing, path, {err, std::generic_category()});
    if (err == ENOTDIR || err == ELOOP) {
        struct stat info {};
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
                return std::unexpected(PathFault{Kind::foreign_link, path, info.st_uid, 0, {}});
            }
            return path_fault(Kind::link, path);
        }
        return path_fault(Kind::not_directory, path);
    }
    return path_fault(Kind::system, path, {err, std::generic_category()});
}

// The directory `name` in `parent`, made first with `create`, opened without following a
// link and held to the rule above (what was opened is what is checked).
std::expected<runtime::Fd, PathFault> own_subdir(int parent, const std::string& name, const fs::path& path,
                                                 EnvDir mode) {
    if (mode == EnvDir::create && ::mkdirat(parent, name.c_str(), ENV_DIR_MODE) != 0 && errno != EEXIST) {
        const int err = errno;
        if (err != ENOTDIR) return path_fault(Kind::not_created, path, {err, std::generic_category()});
    }
    runtime::Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return not_openable(parent, name, path, errno);
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return path_fault(Kind::system, path, last_error());
    if (auto wrong = open_to_others(info, Sticky::refused)) {
        wrong->path = path;
        return std::unexpected(std::move(*wrong));
    }
    return dir;
}

}  // namespace

std::expected<fs::path, PathFault> environment_dir(const fs::path& ai_dir, EnvDir mode) {
    const fs::path env = ai_dir.parent_path();
    auto data = open_state_dir(env.parent_path());
    if (!data) return std::unexpected(std::move(data.error()));
    auto env_dir = own_subdir(data->fd.get(), env.filename().native(), data->path / env.filename(), mode);
    if (!env_dir) return std::unexpected(std::move(env_dir.error()));
    const fs::path resolved = data->path / env.filename() / ai_dir.filename();
    auto ai = own_subdir(env_dir->get(), ai_dir.filename().native(), resolved, mode);
    if (!ai) return std::unexpected(std::move(ai.error()));
    return resolved;
}

ErrorInfo environment_dir_error(const PathFault& fault, const fs::path& ai_dir, EnvDir mode) {
    const std::string shown = text::from_utf8_lossy(ai_dir.native());
    const std::string context = mode == EnvDir::create ? "create " + shown : "unsafe environment directory " + shown;
    return schema_error::context_error(schema_error::error_info(describe_fault(fault, errno_message)), context);
}

}  // namespace morvane::host_core::files
