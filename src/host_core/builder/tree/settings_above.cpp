#include "host_core/builder/tree/settings_above.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/kept_settings.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// The names git, cargo and rustup look for in the directories above where they run.
constexpr std::array<std::string_view, 5> SETTINGS_NAMES = {".cargo", ".git", "rust-toolchain",
                                                            "rust-toolchain.toml", "Cargo.toml"};

// Deeper than this, a settings directory is refused rather than walked.
constexpr int MAX_DEPTH = 24;

struct Check {
    fs::path work_dir;
    std::size_t seen = 0;

    Status refuse(const fs::path& entry, std::string what) const {
        return std::unexpected(schema_error::context_error(
            fmt::format("{} {}", path_text(entry), what), fmt::format("unsafe builder directory {}", path_text(work_dir))));
    }

    // The entry `name` of the open directory `dir`, and everything below it.
    Status entry(int dir, const std::string& name, const fs::path& shown, int depth) {
        if (++seen > 100000 || depth > MAX_DEPTH) return refuse(shown, "holds too much to be checked");
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return {};
            return refuse(shown, last_error().message());
        }
        const uid_t self = ::geteuid();
        if (info.st_uid != 0 && info.st_uid != self) return refuse(shown, fmt::format("is owned by uid {}", info.st_uid));
        if (S_ISLNK(info.st_mode)) {
            // What the link names is read as well: it must pass the same rule.
            if (::fstatat(dir, name.c_str(), &info, 0) != 0) {
                if (errno == ENOENT) return {};
                return refuse(shown, last_error().message());
            }
            if (info.st_uid != 0 && info.st_uid != self) {
                return refuse(shown, fmt::format("leads to a file owned by uid {}", info.st_uid));
            }
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return refuse(shown, fmt::format("can be written by group or others (mode {:04o})", info.st_mode & 07777));
        }
        if (S_ISREG(info.st_mode) && names_programs(name, shown, depth)) return settings_of(dir, name, shown);
        if (!S_ISDIR(info.st_mode)) return {};
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return refuse(shown, last_error().message());
        UniqueFd inner(fd);
        struct stat opened {};
        if (::fstat(inner.get(), &opened) != 0) return refuse(shown, last_error().message());
        if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) return refuse(shown, "changed while checked");
        return children(std::move(inner), shown, depth + 1);
    }

    // cargo's settings (.cargo/config.toml, .cargo/config) and rustup's toolchain file
    // name programs and toolchains by their paths.
    static bool names_programs(const std::string& name, const fs::path& shown, int depth) {
        if (depth == 0) return name == "rust-toolchain" || name == "rust-toolchain.toml";
        return depth == 1 && shown.parent_path().filename() == ".cargo" && (name == "config.toml" || name == "config");
    }

    // What the file `name` of `dir`, checked as an entry, names: held to what a kept
    // setting may name. A rust-toolchain file that is no TOML holds a toolchain's name.
    Status settings_of(int dir, const std::string& name, const fs::path& shown) const {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return refuse(shown, last_error().message());
        const UniqueFd file(fd);
        auto text = files::read_open_regular_file(file.get(), SMALL_FILE_BYTES);
        if (!text) return refuse(shown, text.error());
        // The older one-line form holds no "=": the toolchain's name alone.
        const bool one_line = name == "rust-toolchain" && text->find('=') == std::string::npos;
        const Status kept = one_line ? check_settings({{"toolchain", *text}}, path_text(shown), Shell::never)
                                     : check_cargo_settings(*text, path_text(shown));
        if (kept) return {};
        return std::unexpected(
            schema_error::context_error(kept.error(), fmt::format("unsafe builder directory {}", path_text(work_dir))));
    }

    Status children(UniqueFd dir, const fs::path& shown, int depth) {
        const auto names = dir_entries(dir.get());
        if (!names) return refuse(shown, last_error().message());
        for (const auto& name : *names) {
            if (auto ok = entry(dir.get(), name, shown / name, depth); !ok) return ok;
        }
        return {};
    }
};

// The path the system has for an open directory, for naming it; `fallback` when it has none.
fs::path real_path_of(int dir, const fs::path& fallback) {
    std::string link(static_cast<std::size_t>(PATH_MAX), '\0');
    const std::string proc = fmt::format("/proc/self/fd/{}", dir);
    const ssize_t length = ::readlink(proc.c_str(), link.data(), link.size());
    if (length <= 0 || link.front() != '/') return fallback;
    link.resize(static_cast<std::size_t>(length));
    return fs::path(link);
}

}  // namespace

Status check_settings_above(const fs::path& work_dir) {
    Check check{work_dir};
    const fs::path absolute = work_dir.is_absolute() ? work_dir.lexically_normal() : fs::absolute(work_dir).lexically_normal();
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return check.refuse("/", last_error().message());
    UniqueFd dir(root);
    fs::path shown = "/";
    const auto check_in = [&](int here, const fs::path& named) -> Status {
        for (const auto name : SETTINGS_NAMES) {
            if (auto ok = check.entry(here, std::string(name), named / name, 0); !ok) return ok;
        }
        return {};
    };
    // The path as written: what the tools are told.
    if (auto ok = check_in(dir.get(), shown); !ok) return ok;
    for (const auto& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        // Links on the way are followed as the tools follow them; the way itself is
        // checked by the walk to the work directory.
        const int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT) break;
            return check.refuse(shown / part, last_error().message());
        }
        dir = UniqueFd(next);
        shown /= part;
        if (auto ok = check_in(dir.get(), shown); !ok) return ok;
    }
    // The directories the work directory really lies in: the tools search upward from
    // where they run, by the system's "..", not by the path they were given. A link on the
    // way puts other directories above it than the path names.
    struct stat here {};
    if (::fstat(dir.get(), &here) != 0) return check.refuse(shown, last_error().message());
    fs::path real = real_path_of(dir.get(), shown);
    for (int up = 0; up < 4096; ++up) {
        const int parent = ::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return check.refuse(real / "..", last_error().message());
        UniqueFd above(parent);
        struct stat info {};
        if (::fstat(above.get(), &info) != 0) return check.refuse(real / "..", last_error().message());
        if (info.st_dev == here.st_dev && info.st_ino == here.st_ino) return {};  // "/" is its own parent
        const fs::path named = real.has_relative_path() ? real.parent_path() : real / "..";
        real = real_path_of(above.get(), named);
        if (auto ok = check_in(above.get(), real); !ok) return ok;
        dir = std::move(above);
        here = info;
    }
    return check.refuse(real, "lies too deep to be checked");
}

}  // namespace morvane::host_core::builder
