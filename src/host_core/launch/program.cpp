#include "host_core/launch/program.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "host_core/config/io_text.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/trusted_file.hpp"
#include "host_core/files/walk_path.hpp"
#include "log_init/log.hpp"
#include "text/text.hpp"

namespace morvane::host_core::launch {

namespace fs = std::filesystem;

std::expected<Program, Refusal> checked_program(const fs::path& path) {
    auto trusted = files::trusted_program(path, files::errno_message);
    if (!trusted) {
        auto& fault = trusted.error();
        return std::unexpected(Refusal{path, std::move(fault.cause), fault.missing, fault.untrusted});
    }
    return Program(std::move(*trusted), path);
}

std::expected<Program, Refusal> opened_program(runtime::Fd file, fs::path name) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(Refusal{name, files::errno_message(errno)});
    if (auto wrong = files::untrusted_file(info, name)) {
        return std::unexpected(Refusal{name, std::move(*wrong), false, S_ISREG(info.st_mode)});
    }
    return Program(name, name, std::make_shared<const runtime::Fd>(std::move(file)));
}

std::string Search::refusals() const {
    std::string out;
    for (const auto& refusal : refused) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{} ({})", text::from_utf8_lossy(refusal.path.native()), refusal.cause);
    }
    return out;
}

Search find_program(const std::vector<fs::path>& candidates) {
    Search search;
    for (const auto& candidate : candidates) {
        // What is not there, or is no program, is no candidate at all.
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
            continue;
        }
        auto program = checked_program(candidate);
        if (program) {
            search.found = std::move(*program);
            return search;
        }
        MORVANE_WARN("program refused", {{"program", text::from_utf8_lossy(candidate.native())},
                                         {"reason", program.error().cause}});
        search.refused.push_back(std::move(program.error()));
    }
    return search;
}

std::vector<fs::path> path_candidates(std::string_view name, std::string_view path_value) {
    std::vector<fs::path> out;
    if (name.empty() || name.find('/') != std::string_view::npos) return out;
    while (true) {
        const auto colon = path_value.find(':');
        const auto entry = path_value.substr(0, colon);
        if (entry.starts_with('/')) out.push_back(fs::path(entry) / name);
        if (colon == std::string_view::npos) return out;
        path_value.remove_prefix(colon + 1);
    }
}

Search find_on_path(std::string_view name, std::string_view path_value) {
    return find_program(path_candidates(name, path_value));
}

namespace {

// `path` leads to nothing yet: the first name missing on its way, and what lets another
// user make it (the directory that would hold it lets others add a name, sticky or not).
// Absent when something is there or only root or the daemon's user could make it.
struct Makeable {
    fs::path missing;
    files::PathFault fault;
};

std::optional<Makeable> makeable_by_others(const fs::path& path) {
    auto followed = files::walk_path(path, files::WalkEnd::entry);
    if (followed || followed.error().kind != files::PathFault::Kind::missing) return std::nullopt;
    fs::path missing = followed.error().path;
    auto walked = files::walk_path(missing.parent_path(), files::WalkEnd::directory);
    if (!walked && walked.error().kind == files::PathFault::Kind::missing) return std::nullopt;
    if (!walked) return Makeable{std::move(missing), std::move(walked.error())};
    struct stat info {};
    if (::fstat(walked->dir.get(), &info) != 0) return std::nullopt;
    auto fault = files::open_to_others(info, files::Sticky::refused);
    if (!fault) return std::nullopt;
    fault->path = walked->path;
    return Makeable{std::move(missing), std::move(*fault)};
}

// The link `entry` leads nowhere yet: why another user could make what it names.
std::optional<std::string> could_be_made(const fs::path& entry) {
    auto made = makeable_by_others(entry);
    if (!made) return std::nullopt;
    return fmt::format("{} is a link to {}, which is not there, and {}", text::from_utf8_lossy(entry.native()),
                       text::from_utf8_lossy(made->missing.native()), files::describe_fault(made->fault, files::errno_message));
}

// A directory or another entry that is no regular file, where it really lies: root's or
// the daemon's user's and closed to others' writes, sticky or not.
std::optional<std::string> open_entry(const fs::path& path, bool directory) {
    auto walked = files::walk_path(path, directory ? files::WalkEnd::directory : files::WalkEnd::entry);
    if (!walked) return files::describe_fault(walked.error(), files::errno_message);
    struct stat info {};
    const int got = directory ? ::fstat(walked->dir.get(), &info)
                              : ::fstatat(walked->dir.get(), walked->path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW);
    if (got != 0) return fmt::format("{}: {}", text::from_utf8_lossy(walked->path.native()), files::errno_message(errno));
    // A character device (a terminal, /dev/null) runs nothing and keeps nothing written to
    // it: its mode says who may use it, not who wrote what it holds. Only its owner counts.
    if (S_ISCHR(info.st_mode) && (info.st_uid == 0 || info.st_uid == ::geteuid())) return std::nullopt;
    auto fault = files::open_to_others(info, files::Sticky::refused);
    if (!fault) return std::nullopt;
    fault->path = walked->path;
    const std::string word = config::shell_word(walked->path);
    const std::string fix = fault->kind == files::PathFault::Kind::shared
                                ? fmt::format("run `chmod go-w {}`", word)
                                : fmt::format("run `chown {} {}`", ::geteuid() == 0 ? std::string("root")
                                                                                    : std::to_string(::geteuid()),
                                              word);
    return fmt::format("{}; check what it holds, then {}", files::describe_fault(*fault, files::errno_message), fix);
}

}  // namespace

std::optional<std::string> untrusted_program_in(const files::WalkedPath& dir) {
    runtime::Fd listed(::openat(dir.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
    if (listing == nullptr) return fmt::format("{}: {}", text::from_utf8_lossy(dir.path.native()), files::errno_message(errno));
    const int fd = listed.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
    while (const dirent* found = ::readdir(listing)) {
        const char* name = found->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // What is neither a file nor a link runs nothing.
        if (found->d_type != DT_REG && found->d_type != DT_LNK && found->d_type != DT_UNKNOWN) continue;
        struct stat info {};
        if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        const fs::path entry = dir.path / name;
        if (S_ISREG(info.st_mode)) {
            if (auto wrong = files::untrusted_file(info, entry)) return wrong;
            continue;
        }
        if (!S_ISLNK(info.st_mode)) continue;
        // Where the link really leads, held to the rule of a program the daemon runs.
        auto program = files::trusted_program(entry, files::errno_message);
        if (program) continue;
        if (program.error().untrusted) {
            return fmt::format("{} is a link: {}", text::from_utf8_lossy(entry.native()), program.error().cause);
        }
        if (program.error().missing) {
            if (auto made = could_be_made(entry)) return made;
        }
        // A link to a directory, or to nothing that can be run, runs nothing.
    }
    return std::nullopt;
}

std::optional<std::string> untrusted_place(const fs::path& path) {
    if (path == "/dev/null") return std::nullopt;
    auto file = files::trusted_program(path, files::errno_message);
    if (file) return std::nullopt;
    auto& fault = file.error();
    if (fault.untrusted) return std::move(fault.cause);
    if (fault.missing) {
        auto made = makeable_by_others(path);
        if (!made) return std::nullopt;
        return fmt::format("{} is not there, and {}, where others may make it", text::from_utf8_lossy(path.native()),
                           files::describe_fault(made->fault, files::errno_message));
    }
    return open_entry(path, fault.error == EISDIR);
}

std::string checked_path_value(const std::vector<fs::path>& dirs) {
    std::string joined;
    for (const auto& dir : dirs) {
        if (!dir.is_absolute() || dir.native().find(':') != std::string::npos) continue;
        // The way to the directory is held to the rule every path is (a sticky directory
        // on it passes, as it does for a home and for the programs themselves: no one else
        // can rename or remove a directory of ours in it); the directory itself is the
        // caller's to judge: a name another user may add in it is a program a child may run.
        auto walked = files::walk_path(dir, files::WalkEnd::directory);
        if (walked) {
            struct stat info {};
            if (::fstat(walked->dir.get(), &info) != 0) {
                walked = files::path_fault(files::PathFault::Kind::system, dir, std::error_code(errno, std::generic_category()));
            } else if (auto fault = files::open_to_others(info, files::Sticky::refused)) {
                fault->path = dir;
                walked = std::unexpected(std::move(*fault));
            }
        }
        // The programs in it are what a child runs by name: each is held to the rule a
        // program the daemon runs itself is.
        if (walked) {
            if (auto program = untrusted_program_in(*walked)) {
                MORVANE_WARN("path entry refused", {{"dir", text::from_utf8_lossy(dir.native())}, {"reason", *program}});
                continue;
            }
        }
        if (!walked) {
            if (walked.error().kind != files::PathFault::Kind::missing) {
                MORVANE_WARN("path entry refused", {{"dir", text::from_utf8_lossy(dir.native())},
                                                    {"reason", files::describe_fault(walked.error(), files::errno_message)}});
            }
            continue;
        }
        if (!joined.empty()) joined += ':';
        joined += dir.native();
    }
    return joined;
}

}  // namespace morvane::host_core::launch
