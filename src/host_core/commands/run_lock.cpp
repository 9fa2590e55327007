#include "host_core/commands/run_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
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

// Lock files being gathered, each with the words that name it when another run has it.
struct Gathered {
    const std::vector<files::StateDir>& dirs;
    std::vector<files::LockTarget> targets;
    std::vector<std::string> names;

    // The lock file `lock_name` in each lock directory.
    Status add(const std::string& lock_name, const std::string& name) {
        for (const auto& dir : dirs) {
            auto fd = files::open_lock_file(dir, lock_name);
            if (!fd) return std::unexpected(std::move(fd.error()));
            targets.push_back({std::move(*fd), dir.path / lock_name});
            names.push_back(name);
        }
        return {};
    }

    // All of them locked for the process, or the refusal naming what another run holds.
    Status lock() {
        auto locked = files::lock_all_for_process(targets);
        if (!locked) return std::unexpected(std::move(locked.error()));
        if (!*locked) return {};
        const auto& [pid, index] = **locked;
        if (pid == 0) return schema_error::fail(fmt::format("another morvane-hostd run holds {}", names[index]));
        return schema_error::fail(fmt::format("another morvane-hostd run (process {}) holds {}", pid, names[index]));
    }
};

// A state or data directory, by what it is: its lock file "dir-{device}-{inode}.lock" is
// gathered, and the directory comes back held open, to take its locks once they are taken.
Result<HeldDirectory> add_directory(Gathered& gathered, const fs::path& dir, const std::string& what) {
    auto opened = files::open_state_dir(dir);
    if (!opened) return lock_failed(dir, files::dir_fault_cause(opened.error()).cause);
    struct stat info {};
    if (::fstat(opened->fd.get(), &info) != 0) return lock_failed(opened->path, files::errno_message(errno));
    auto added =
        gathered.add(files::identity_lock_name("dir", info), fmt::format("the {} {}", what, path_text(opened->path)));
    if (!added) return std::unexpected(std::move(added.error()));
    return HeldDirectory{dir, what, info.st_dev, info.st_ino, {}, std::move(opened->fd)};
}

// The last `count` gathered targets, once locked.
std::vector<files::LockTarget> last_targets(Gathered& gathered, std::size_t count) {
    std::vector<files::LockTarget> taken;
    for (auto i = gathered.targets.size() - count; i < gathered.targets.size(); ++i) {
        taken.push_back(std::move(gathered.targets[i]));
    }
    gathered.targets.resize(gathered.targets.size() - count);
    return taken;
}

// A directory its path names anew (removed and made again, moved aside, reached through a
// link turned elsewhere) is the one held from now on, once its lock is taken; the old
// one's lock is let go. Nothing there, or nothing fit to hold for now: the lock held stays,
// and what the run writes there names the fault.
Status follow_directory(const std::vector<files::StateDir>& lock_dirs, HeldDirectory& held) {
    auto opened = files::open_state_dir(held.path);
    if (!opened) return {};
    struct stat info {};
    if (::fstat(opened->fd.get(), &info) != 0) return {};
    if (info.st_dev == held.dev && info.st_ino == held.ino) return {};
    Gathered gathered{lock_dirs, {}, {}};
    if (auto ok = gathered.add(files::identity_lock_name("dir", info),
                               fmt::format("the {} {}", held.what, path_text(opened->path)));
        !ok) {
        return ok;
    }
    if (auto ok = gathered.lock(); !ok) return ok;
    held = HeldDirectory{held.path, held.what, info.st_dev, info.st_ino, std::move(gathered.targets),
                         std::move(opened->fd)};
    return {};
}

// The configuration file its path names now, without links: its path, what it is, and a
// descriptor that keeps it (and so its inode's number) while its lock is held.
struct ConfigFile {
    fs::path path;
    struct stat info {};
    runtime::Fd pin;
};

Result<ConfigFile> configuration_file(const fs::path& config_path) {
    auto walked = files::walk_path(config_path, files::WalkEnd::file);
    if (!walked) return lock_failed(config_path, files::describe_fault(walked.error(), files::errno_message));
    runtime::Fd pin(::openat(walked->dir.get(), walked->path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!pin || ::fstat(pin.get(), &info) != 0) return lock_failed(walked->path, files::errno_message(errno));
    return ConfigFile{std::move(walked->path), info, std::move(pin)};
}

// Whether missing directories may be made on the way to `dir`: its nearest ancestor that
// is there is its parent, the home directory, or the configuration's directory or one below
// it. Anything else (a home that is not there, a mistyped path) is named, not made.
Status may_make(const fs::path& dir, const fs::path& config_dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) return {};
    fs::path there = dir.parent_path();
    while (!there.empty() && there != there.root_path() && !fs::exists(fs::symlink_status(there, ec))) {
        there = there.parent_path();
    }
    if (there == dir.parent_path()) return {};
    const char* home = std::getenv("HOME");
    if (home && *home && there == fs::path(home).lexically_normal()) return {};
    const auto below = there.lexically_relative(config_dir);
    if (!below.empty() && *below.begin() != "..") return {};
    return schema_error::fail(fmt::format(
        "data directory {}: {} does not exist, and only the data directory itself is made; make {} or set data_dir "
        "(morvane-hostd config set --data-dir) to a directory below one that exists",
        path_text(dir), path_text(dir.parent_path()), path_text(dir.parent_path())));
}

}  // namespace

Result<RunLocks> RunLocks::hold(const fs::path& config_path) {
    auto dirs = files::open_lock_dirs();
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    RunLocks locks;
    locks.config_path_ = config_path;
    locks.dirs_ = std::move(*dirs);
    auto file = configuration_file(config_path);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto& [resolved, info, _] = *file;
    const std::string named = path_text(config_path);

    // The configuration file by what it is, whichever name reached it (a symbolic link, a
    // hard link, a path through ".." or a linked directory, a bind mount), and by where it
    // is (its path without links), which a file `config set` put there meanwhile (a new
    // inode) meets too.
    Gathered gathered{locks.dirs_, {}, {}};
    if (auto ok = gathered.add(files::identity_lock_name("config", info), named); !ok) return std::unexpected(ok.error());
    const std::size_t identity_count = gathered.targets.size();
    if (auto ok = gathered.add(fmt::format("config-{}.lock", sha256_hex(resolved.native()).substr(0, PATH_KEY_CHARS)),
                               named);
        !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    const std::size_t file_count = gathered.targets.size();
    auto state = add_directory(gathered, config::status_path_for(config_path).parent_path(), "state directory");
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto ok = gathered.lock(); !ok) return std::unexpected(std::move(ok.error()));
    state->locks = last_targets(gathered, gathered.targets.size() - file_count);
    locks.held_dirs_.push_back(std::move(*state));
    for (std::size_t i = 0; i < gathered.targets.size(); ++i) {
        (i < identity_count ? locks.config_identity_ : locks.config_path_lock_).push_back(std::move(gathered.targets[i]));
    }
    locks.config_dev_ = info.st_dev;
    locks.config_ino_ = info.st_ino;
    locks.config_pin_ = std::move(file->pin);
    return locks;
}

Status RunLocks::hold_data_directory(const fs::path& data_dir) {
    if (auto ok = may_make(data_dir, config::status_path_for(config_path_).parent_path()); !ok) return ok;
    // Made now rather than when the first d-pod's directory is: the lock is named by
    // what it is. One name at a time, never through another user's link or directory.
    if (auto made = files::make_directories(data_dir); !made) return made;
    Gathered gathered{dirs_, {}, {}};
    auto held = add_directory(gathered, data_dir, "data directory");
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto ok = gathered.lock(); !ok) return ok;
    held->locks = std::move(gathered.targets);
    held_dirs_.push_back(std::move(*held));
    return {};
}

Status RunLocks::follow_configuration() {
    if (auto ok = follow_configuration_file(); !ok) return ok;
    for (auto& held : held_dirs_) {
        if (auto ok = follow_directory(dirs_, held); !ok) return ok;
    }
    return {};
}

Status RunLocks::follow_configuration_file() {
    auto file = configuration_file(config_path_);
    // Nothing there for now (being replaced, or removed): the lock held stays.
    if (!file) return {};
    const auto& info = file->info;
    if (info.st_dev == config_dev_ && info.st_ino == config_ino_) return {};
    Gathered gathered{dirs_, {}, {}};
    if (auto ok = gathered.add(files::identity_lock_name("config", info), path_text(config_path_)); !ok) return ok;
    if (auto ok = gathered.lock(); !ok) return ok;
    // Closing the old lock files' descriptors ends this process's locks on them only.
    config_identity_ = std::move(gathered.targets);
    config_dev_ = info.st_dev;
    config_ino_ = info.st_ino;
    config_pin_ = std::move(file->pin);  // the old file may go now, and its number with it
    return {};
}

}  // namespace morvane::host_core::commands
