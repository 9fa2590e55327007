// The home directory as the daemon uses it: its default configuration lies there, and the
// programs it starts (git, cargo, rustup, docker) read their own settings there. The
// daemon may run as root, so a home another user could write in, or an entry of it they
// could have written, is refused rather than used.
#include "host_core/config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "host_core/config/io_text.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::config {

namespace fs = std::filesystem;

namespace {

using Kind = files::PathFault::Kind;

// Whose home and whose files are trusted: root's, and those of the user this process runs as.
std::string trusted_users() {
    const uid_t self = ::geteuid();
    return self == 0 ? "root" : fmt::format("root or uid {}", self);
}

std::string owner_word() {
    const uid_t self = ::geteuid();
    return self == 0 ? std::string("root") : std::to_string(self);
}

// Where the home directory was taken from, as a person would look for it.
std::string origin_of(const HomeDir& home) {
    return home.from_variable ? fmt::format("HOME {}", shell_word(home.path))
                              : fmt::format("the home directory {} of uid {} in the user database",
                                            shell_word(home.path), ::getuid());
}

// A fault of what was checked (`itself`), or of the way to it; `missing` names what is not
// there when the fault is that another user could make it.
struct Fault {
    files::PathFault fault;
    bool itself = false;
    fs::path missing;
};

// What is wrong, as the refusal says it.
std::string fault_text(const Fault& found) {
    const std::string text = files::describe_fault(found.fault, files::errno_message);
    if (found.missing.empty()) return text;
    return fmt::format("{} is not there, and {}, where others may make it", path_text(found.missing), text);
}

// The refusal of the home directory: what is wrong, then the way to mend it.
std::unexpected<schema_error::ErrorInfo> refused(const std::string& origin, const std::string& fault,
                                                 const std::string& fix) {
    return schema_error::fail(fmt::format("{} is refused: {}; the daemon and the programs it starts (git, cargo, "
                                          "rustup, docker) read settings there, so it must be {}'s and closed to "
                                          "writes of group and others: {}",
                                          origin, fault, trusted_users(), fix));
}

// The mend for a fault of the home directory or of an entry of it.
std::string fix_for(const Fault& found, bool is_home) {
    const files::PathFault& fault = found.fault;
    const std::string at = shell_word(fault.path);
    const std::string other_home =
        fmt::format("set HOME to a directory of {}'s that group and others cannot write", trusted_users());
    if (!found.missing.empty()) {
        return fmt::format("run `mkdir -m 700 {}` before another user makes it, or {}", shell_word(found.missing),
                           other_home);
    }
    switch (fault.kind) {
        case Kind::shared:
            if (found.itself && !is_home) return fmt::format("check what it holds, then run `chmod go-w {}`", at);
            return fmt::format("run `chmod go-w {}`, or {}", at, other_home);
        case Kind::foreign_owner:
            if (found.itself && !is_home) {
                return fmt::format("check what it holds, then run `chown {} {}`, or remove it", owner_word(), at);
            }
            return other_home;
        case Kind::foreign_link: return fmt::format("remove the link {}, or {}", at, other_home);
        default: return other_home;
    }
}

// Nothing is at `path`: that holds only while no one else may make it, that is when the
// nearest directory above it that is there lets no one else add a name, sticky or not.
// The walk has checked the way to that directory already.
std::expected<bool, Fault> nothing_there(const fs::path& path) {
    for (fs::path above = path.parent_path(); !above.empty(); above = above.parent_path()) {
        auto walked = files::walk_path(above, files::WalkEnd::directory);
        if (!walked && walked.error().kind == Kind::missing && above != above.parent_path()) continue;
        if (!walked) return std::unexpected(Fault{walked.error(), false, {}});
        struct stat info {};
        if (::fstat(walked->dir.get(), &info) != 0) {
            return std::unexpected(Fault{files::PathFault{Kind::system, walked->path, 0, 0, last_error()}, false, {}});
        }
        if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
            wrong->path = walked->path;
            return std::unexpected(Fault{std::move(*wrong), false, path});
        }
        return false;
    }
    return false;
}

// `path` reached as the configuration is (files::walk_path: no directory on the way that
// another user owns or may rename entries in, no link of theirs), and itself closed. A
// link at its last name is followed, and must be root's or this user's. Itself, it must be
// root's or this user's and writable by neither group nor others: a sticky bit excuses
// nothing here, as others may add names in a sticky directory. False when nothing is there.
std::expected<bool, Fault> check_closed(const fs::path& path) {
    struct stat seen {};
    const bool there = ::stat(path.c_str(), &seen) == 0;
    const bool directory = there && S_ISDIR(seen.st_mode);
    auto walked = files::walk_path(path, directory ? files::WalkEnd::directory : files::WalkEnd::entry);
    if (!walked) {
        if (walked.error().kind == Kind::missing) return nothing_there(path);
        return std::unexpected(Fault{walked.error(), false, {}});
    }
    struct stat info {};
    const int got = directory ? ::fstat(walked->dir.get(), &info)
                              : ::fstatat(walked->dir.get(), walked->path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW);
    if (got != 0) return std::unexpected(Fault{files::PathFault{Kind::system, walked->path, 0, 0, last_error()}, false, {}});
    if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
        wrong->path = walked->path;
        return std::unexpected(Fault{std::move(*wrong), true, {}});
    }
    return true;
}

}  // namespace

std::optional<HomeDir> home_dir_named() {
    if (const char* home = std::getenv("HOME"); home && *home) return HomeDir{fs::path(home), true};
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return HomeDir{fs::path(found->pw_dir), false};
    return std::nullopt;
}

std::optional<fs::path> home_dir() {
    auto named = home_dir_named();
    if (!named) return std::nullopt;
    return std::move(named->path);
}

Result<fs::path> checked_home() {
    auto home = home_dir_named();
    if (!home) return schema_error::fail("no home directory");
    if (!home->path.is_absolute()) {
        return refused(origin_of(*home), "it is not an absolute path",
                       fmt::format("set HOME to the absolute path of a directory of {}", trusted_users()));
    }
    // A home that is not there yet holds nothing to read; whoever makes it makes it theirs,
    // and a home another user made is refused when it is next used.
    auto checked = check_closed(home->path);
    if (!checked) {
        return refused(origin_of(*home), fault_text(checked.error()),
                       fix_for(checked.error(), true));
    }
    return home->path;
}

Status check_home_entry(const fs::path& home, const fs::path& entry) {
    const fs::path path = entry.empty() ? home : home / entry;
    auto checked = check_closed(path);
    if (checked) return {};
    // A directory of the home on the way to the entry is mended as the entry is.
    const fs::path& at = checked.error().fault.path;
    const auto [home_end, at_end] = std::ranges::mismatch(home, at);
    if (home_end == home.end() && at_end != at.end()) checked.error().itself = true;
    // Named as the home was found.
    auto named = home_dir_named();
    const HomeDir shown = named && named->path == home ? *named : HomeDir{home, true};
    return refused(origin_of(shown), fault_text(checked.error()),
                   fix_for(checked.error(), false));
}

Status check_settings_entry(std::string_view variable, const fs::path& dir, const fs::path& entry) {
    auto checked = check_closed(entry.empty() ? dir : dir / entry);
    if (checked) return {};
    return refused(fmt::format("{} {}", variable, shell_word(dir)),
                   fault_text(checked.error()), fix_for(checked.error(), false));
}

}  // namespace morvane::host_core::config
