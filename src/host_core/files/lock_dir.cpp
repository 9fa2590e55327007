#include "host_core/files/lock_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "host_core/path_text.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace fs = std::filesystem;

namespace {

// Below the home directory.
constexpr const char* IN_HOME = ".morvane/host/locks";

constexpr mode_t GROUP_OTHER_BITS = S_IRWXG | S_IRWXO;

// Where the lock directory is: below `base`, which must exist; `whose` tells where the
// base came from, `chosen` whether MORVANE_LOCK_DIR named it.
struct Place {
    fs::path base;
    fs::path below;
    std::string whose;
    bool chosen = false;

    fs::path path() const { return base / below; }
};

// Whether naming another directory in MORVANE_LOCK_DIR gets past a refusal: always for
// the directory it names, and for the home's only when that is not there to be used (the
// home's is used whenever it is, so a directory there that breaks the rule must be mended).
enum class Another { helps, does_not_help };

std::unexpected<ErrorInfo> refused(const fs::path& path, const std::string& cause, const std::string& whose,
                                   Another another) {
    return std::unexpected(schema_error::error_info(fmt::format(
        "lock directory {} ({}): run and backup keep their locks {}, so that two of them never use one configuration "
        "file, state directory or data directory at once{}",
        path_text(path), cause, whose,
        another == Another::helps ? fmt::format("; set {} to the absolute path of another directory for them, this "
                                                "user's own and closed to other users",
                                                LOCK_DIR_ENV)
                                  : "")));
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

// MORVANE_LOCK_DIR's directory, when it is set.
Result<std::optional<Place>> chosen_place() {
    const char* chosen = std::getenv(LOCK_DIR_ENV.data());
    if (!chosen || text::trim_ascii(chosen).empty()) return std::nullopt;
    fs::path path = fs::path(chosen).lexically_normal();
    const std::string whose = fmt::format("where {} says", LOCK_DIR_ENV);
    if (!path.is_absolute()) return refused(path, "not an absolute path", whose, Another::helps);
    if (!path.has_filename()) path = path.parent_path();  // a final separator
    if (!path.has_filename()) return refused(path, "not a directory of its own", whose, Another::helps);
    return Place{path.parent_path(), path.filename(), whose, true};
}

Result<Place> home_place() {
    const uid_t uid = ::geteuid();
    const std::string whose =
        fmt::format("in the home directory of uid {} in the user database, whatever HOME says", uid);
    auto home = database_home(uid);
    if (!home) {
        return refused(fs::path("~") / IN_HOME, fmt::format("uid {} has no home directory", uid), whose,
                       Another::helps);
    }
    return Place{*home, IN_HOME, whose, false};
}

// What is wrong on the way to a lock directory, with the fix where one command is it.
std::string fault_text(const PathFault& fault) {
    std::string text = describe_fault(fault, errno_message);
    if (fault.kind == PathFault::Kind::shared) text += fmt::format("; chmod go-w {} closes it", path_text(fault.path));
    return text;
}

// Why a lock directory was not opened, and whether the place is merely unusable (not
// there, not to be made) rather than a directory there that breaks the rule.
struct NotOpened {
    ErrorInfo error;
    bool unusable = false;
};

std::expected<StateDir, NotOpened> open_at(const Place& where) {
    const fs::path path = where.path();
    const auto fail = [&](const std::string& cause, bool unusable) {
        const Another another = where.chosen || unusable ? Another::helps : Another::does_not_help;
        return std::unexpected(NotOpened{refused(path, cause, where.whose, another).error(), unusable});
    };
    // The base is never made: a home that is not there is no place for the daemon's files.
    if (auto base = walk_path(where.base, WalkEnd::directory); !base) return fail(fault_text(base.error()), true);
    auto walked = walk_path(path, WalkEnd::directory, true, 0700);
    if (!walked) {
        using Kind = PathFault::Kind;
        const Kind kind = walked.error().kind;
        const bool unusable = kind == Kind::missing || kind == Kind::not_created || kind == Kind::system ||
                              kind == Kind::not_directory;
        return fail(fault_text(walked.error()), unusable);
    }
    struct stat info {};
    if (::fstat(walked->dir.get(), &info) != 0) return fail(errno_message(errno), true);
    const std::string named = path_text(walked->path);
    if (info.st_uid != ::geteuid()) {
        return fail(fmt::format("owned by uid {}; chown {} {} makes it this user's own", info.st_uid, ::geteuid(),
                                named),
                    false);
    }
    if ((info.st_mode & GROUP_OTHER_BITS) != 0) {
        return fail(fmt::format("open to group or others (mode {:04o}); chmod 700 {} closes it", info.st_mode & 07777,
                                named),
                    false);
    }
    return StateDir{std::move(walked->dir), std::move(walked->path), false};
}

bool same_directory(const StateDir& a, const StateDir& b) {
    struct stat one {};
    struct stat two {};
    return ::fstat(a.fd.get(), &one) == 0 && ::fstat(b.fd.get(), &two) == 0 && one.st_dev == two.st_dev &&
           one.st_ino == two.st_ino;
}

}  // namespace

Result<std::vector<StateDir>> open_lock_dirs() {
    auto chosen = chosen_place();
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    std::vector<StateDir> dirs;
    auto home = home_place();
    if (!home && !*chosen) return std::unexpected(std::move(home.error()));
    if (home) {
        auto opened = open_at(*home);
        if (opened) {
            dirs.push_back(std::move(*opened));
        } else if (!*chosen || !opened.error().unusable) {
            return std::unexpected(std::move(opened.error().error));
        }
    }
    if (*chosen) {
        auto opened = open_at(**chosen);
        if (!opened) return std::unexpected(std::move(opened.error().error));
        if (dirs.empty() || !same_directory(dirs.front(), *opened)) dirs.push_back(std::move(*opened));
    }
    return dirs;
}

std::string identity_lock_name(std::string_view kind, const struct stat& info) {
    return fmt::format("{}-{:x}-{}.lock", kind, static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino));
}

}  // namespace morvane::host_core::files
