#include "host_core/commands/run_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "host_core/files/lock_dir.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/sha256.hpp"
#include "text/text.hpp"

namespace morvane::host_core::commands {

namespace fs = std::filesystem;

namespace {

// Hexadecimal digits of the SHA-256 of a configuration's path that name its lock file.
constexpr std::size_t PATH_KEY_CHARS = 32;

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

std::unexpected<ErrorInfo> lock_failed(const fs::path& path, const std::string& cause) {
    return std::unexpected(schema_error::context_error(cause, "lock " + path_text(path)));
}

// What the run holds, each with the words that name it when another run has it.
struct Held {
    files::StateDir locks;
    std::vector<files::LockTarget> targets;
    std::vector<std::string> names;

    Status add(const std::string& lock_name, std::string name) {
        auto fd = files::open_lock_file(locks, lock_name);
        if (!fd) return std::unexpected(std::move(fd.error()));
        targets.push_back({std::move(*fd), locks.path / lock_name});
        names.push_back(std::move(name));
        return {};
    }
};

// A state or data directory, by what it is: the lock file "dir-{device}-{inode}.lock".
Status hold_directory(Held& held, const fs::path& dir, const std::string& what) {
    auto opened = files::open_state_dir(dir);
    if (!opened) return lock_failed(dir, files::dir_fault_cause(opened.error()).cause);
    struct stat info {};
    if (::fstat(opened->fd.get(), &info) != 0) return lock_failed(opened->path, files::errno_message(errno));
    return held.add(files::identity_lock_name("dir", info), fmt::format("the {} {}", what, path_text(opened->path)));
}

// The configuration file by what it is, whichever name reached it (a symbolic link, a
// hard link, a path through ".." or a linked directory, a bind mount), and by where it is
// (its path without links), which a file `config set` put there meanwhile (a new inode)
// meets too.
Status hold_configuration(Held& held, const fs::path& config_path) {
    const std::string named = path_text(config_path);
    auto walked = files::walk_path(config_path, files::WalkEnd::file);
    if (!walked) return lock_failed(config_path, files::describe_fault(walked.error(), files::errno_message));
    struct stat info {};
    if (::fstatat(walked->dir.get(), walked->path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return lock_failed(walked->path, files::errno_message(errno));
    }
    if (auto ok = held.add(files::identity_lock_name("config", info), named); !ok) return ok;
    return held.add(fmt::format("config-{}.lock", sha256_hex(walked->path.native()).substr(0, PATH_KEY_CHARS)), named);
}

}  // namespace

Result<std::vector<files::LockTarget>> hold_run(const fs::path& config_path, const config::HostConfig& config) {
    auto locks = files::open_lock_dir();
    if (!locks) return std::unexpected(std::move(locks.error()));
    Held held{std::move(*locks), {}, {}};
    if (auto ok = hold_configuration(held, config_path); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = hold_directory(held, config::status_path_for(config_path).parent_path(), "state directory"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (config.runs_dpods()) {
        auto data_dir = config.data_directory(config_path);
        if (!data_dir) return std::unexpected(std::move(data_dir.error()));
        // Made now rather than when the first d-pod's directory is: the lock is named by
        // what it is. One name at a time, never through another user's link or directory.
        if (auto made = files::make_directories(*data_dir); !made) return std::unexpected(std::move(made.error()));
        if (auto ok = hold_directory(held, *data_dir, "data directory"); !ok) return std::unexpected(std::move(ok.error()));
    }

    auto locked = files::lock_all_for_process(held.targets);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return std::move(held.targets);
    const auto& [pid, index] = **locked;
    if (pid == 0) return schema_error::fail(fmt::format("another morvane-hostd run holds {}", held.names[index]));
    return schema_error::fail(fmt::format("another morvane-hostd run (process {}) holds {}", pid, held.names[index]));
}

}  // namespace morvane::host_core::commands
