#include "host_core/commands/run_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/sha256.hpp"
#include "text/text.hpp"

namespace morvane::host_core::commands {

namespace fs = std::filesystem;

namespace {

// The lock file in every directory a run keeps to itself.
constexpr const char* RUN_LOCK = "run.lock";
// The directory of the configuration files' locks, in the host directory.
constexpr const char* LOCK_DIR = "locks";
// Hexadecimal digits of the SHA-256 of a configuration's path that name its lock file.
constexpr std::size_t PATH_KEY_CHARS = 32;

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

std::unexpected<ErrorInfo> lock_failed(const fs::path& path, const std::string& cause) {
    return std::unexpected(schema_error::context_error(cause, "lock " + path_text(path)));
}

// What the run holds, each with the words that name it when another run has it.
struct Held {
    std::vector<files::LockTarget> targets;
    std::vector<std::string> names;

    void add(runtime::Fd fd, fs::path path, std::string name, bool shared = false, bool directory = false) {
        targets.push_back({std::move(fd), std::move(path), shared, directory});
        names.push_back(std::move(name));
    }
};

// "run.lock" in a state or data directory; the directory as the lock names it.
Status hold_directory(Held& held, const fs::path& dir, const std::string& what) {
    auto opened = files::open_state_dir(dir);
    if (!opened) return lock_failed(dir / RUN_LOCK, files::dir_fault_cause(opened.error()).cause);
    auto fd = files::open_lock_file(*opened, RUN_LOCK);
    if (!fd) return std::unexpected(std::move(fd.error()));
    const std::string named = fmt::format("the {} {}", what, path_text(opened->path));
    held.add(std::move(*fd), opened->path / RUN_LOCK, named);
    // The directory itself as well, by the descriptor the walk checked: a lock file renamed
    // away (by another user while the directory was open to them) leaves that lock in place.
    held.add(std::move(opened->fd), opened->path, named, false, true);
    return {};
}

// The lock files that stand for the configuration file `file` (found at `resolved`, its
// path without links) in the lock directory: one by what the file is (device and inode),
// which every name of it meets, hard links and bind mounts included, and one by where it
// is, which a file `config set` put there meanwhile (a new inode) meets too.
Status hold_identity(Held& held, const struct stat& file, const fs::path& resolved, const std::string& named) {
    auto home = config::host_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    auto dir = files::private_state_subdir(*home, LOCK_DIR);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::string names[] = {
        fmt::format("config-{:x}-{}.lock", static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)),
        fmt::format("config-{}.lock", sha256_hex(resolved.native()).substr(0, PATH_KEY_CHARS)),
    };
    for (const auto& name : names) {
        auto fd = files::open_lock_file(*dir / name);
        if (!fd) return std::unexpected(std::move(fd.error()));
        held.add(std::move(*fd), *dir / name, named);
    }
    return {};
}

// The configuration file by what it is, whichever name reached it (a symbolic link, a
// hard link, a path through ".." or a linked directory, a bind mount), without writing
// anything beside it: the daemon's user may not be able to write there at all.
Status hold_configuration(Held& held, const fs::path& config_path) {
    const std::string named = path_text(config_path);
    auto walked = files::walk_path(config_path, files::WalkEnd::file);
    if (!walked) return lock_failed(config_path, files::describe_fault(walked.error(), files::errno_message));
    const fs::path name = walked->path.filename();
    struct stat info {};
    if (::fstatat(walked->dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return lock_failed(walked->path, files::errno_message(errno));
    }
    // The file itself too: that lock is met by a run of another user, or of another lock
    // directory, as well. Where it can be opened for writing, a lock for writing (nothing
    // is written); else a read lock, which needs only reading and still meets the first.
    bool shared = false;
    runtime::Fd file(::openat(walked->dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
        shared = true;
        file = runtime::Fd(::openat(walked->dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (!file) return lock_failed(walked->path, files::errno_message(errno));
    held.add(std::move(file), walked->path, named, shared);
    return hold_identity(held, info, walked->path, named);
}

}  // namespace

Result<std::vector<files::LockTarget>> hold_run(const fs::path& config_path, const config::HostConfig& config) {
    Held held;
    if (auto ok = hold_configuration(held, config_path); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = hold_directory(held, config::status_path_for(config_path).parent_path(), "state directory"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (config.runs_dpods()) {
        auto data_dir = config.data_directory(config_path);
        if (!data_dir) return std::unexpected(std::move(data_dir.error()));
        // Made now rather than when the first d-pod's directory is: the lock needs it.
        std::error_code ec;
        fs::create_directories(*data_dir, ec);
        if (ec) return std::unexpected(schema_error::context_error(ec, "create " + path_text(*data_dir)));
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
