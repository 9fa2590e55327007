#include "host_core/files/lock_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace fs = std::filesystem;

namespace {

// Below the home directory.
constexpr const char* IN_HOME = ".morvane/host/locks";

constexpr mode_t GROUP_OTHER_ACCESS = S_IRWXG | S_IRWXO;

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

// Where the lock directory is: below `base`, which must exist; `whose` tells where the
// base came from.
struct Place {
    fs::path base;
    fs::path below;
    std::string whose;

    fs::path path() const { return base / below; }
};

std::unexpected<ErrorInfo> refused(const fs::path& path, const std::string& cause, const std::string& whose) {
    return std::unexpected(schema_error::error_info(fmt::format(
        "lock directory {} ({}): run and backup keep their locks {}, so that two of them never use one configuration "
        "file, state directory or data directory at once; set {} to the absolute path of another directory for them, "
        "this user's own and closed to other users",
        path_text(path), cause, whose, LOCK_DIR_ENV)));
}

std::optional<fs::path> database_home(uid_t uid) {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir) {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

Result<Place> place() {
    if (const char* chosen = std::getenv(LOCK_DIR_ENV.data()); chosen && !text::trim_ascii(chosen).empty()) {
        fs::path path = fs::path(chosen).lexically_normal();
        const std::string whose = fmt::format("where {} says", LOCK_DIR_ENV);
        if (!path.is_absolute()) return refused(path, "not an absolute path", whose);
        if (!path.has_filename()) path = path.parent_path();  // a final separator
        if (!path.has_filename()) return refused(path, "not a directory of its own", whose);
        return Place{path.parent_path(), path.filename(), whose};
    }
    const uid_t uid = ::geteuid();
    const std::string whose =
        fmt::format("in the home directory of uid {} in the user database, whatever HOME says", uid);
    auto home = database_home(uid);
    if (!home) return refused(fs::path("~") / IN_HOME, fmt::format("uid {} has no home directory", uid), whose);
    return Place{*home, IN_HOME, whose};
}

}  // namespace

Result<StateDir> open_lock_dir() {
    auto where = place();
    if (!where) return std::unexpected(std::move(where.error()));
    const fs::path path = where->path();
    // The base is never made: a home that is not there is no place for the daemon's files.
    if (auto base = walk_path(where->base, WalkEnd::directory); !base) {
        return refused(path, describe_fault(base.error(), errno_message), where->whose);
    }
    auto walked = walk_path(path, WalkEnd::directory, true, 0700);
    if (!walked) return refused(path, describe_fault(walked.error(), errno_message), where->whose);
    struct stat info {};
    if (::fstat(walked->dir.get(), &info) != 0) return refused(path, errno_message(errno), where->whose);
    if (info.st_uid != ::geteuid()) return refused(path, fmt::format("owned by uid {}", info.st_uid), where->whose);
    if ((info.st_mode & GROUP_OTHER_ACCESS) != 0) {
        return refused(path, fmt::format("open to group or others (mode {:04o})", info.st_mode & 07777),
                       where->whose);
    }
    return StateDir{std::move(walked->dir), std::move(walked->path), false};
}

std::string identity_lock_name(std::string_view kind, const struct stat& info) {
    return fmt::format("{}-{:x}-{}.lock", kind, static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino));
}

}  // namespace morvane::host_core::files
