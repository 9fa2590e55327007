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
#include "host_core/path_text.hpp"
#include "host_core/sha256.hpp"
#include "text/text.hpp"

namespace morvane::host_core::commands {

namespace fs = std::filesystem;

namespace {

// Hexadecimal digits of the SHA-256 of a configuration's path that name its lock file.
constexpr std::size_t PATH_KEY_CHARS = 32;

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

// The lock file of a configuration file by where it is: its path without links.
std::string place_lock_name(const fs::path& resolved) {
    return fmt::format("config-{}.lock", sha256_hex(resolved.native()).substr(0, PATH_KEY_CHARS));
}

// A state or data directory as its path names it now: open, with what names its lock
// ("dir-{device}-{inode}.lock") and the words for it in a refusal.
struct OpenedDirectory {
    files::StateDir dir;
    std::string lock_name;
    std::string words;
};

Result<OpenedDirectory> open_directory(const fs::path& path, const std::string& what) {
    auto opened = files::open_state_dir(path);
    if (!opened) return lock_failed(path, files::dir_fault_cause(opened.error()).cause);
    struct stat info {};
    if (::fstat(opened->fd.get(), &info) != 0) return lock_failed(opened->path, files::errno_message(errno));
    auto words = fmt::format("the {} {}", what, path_text(opened->path));
    return OpenedDirectory{std::move(*opened), files::identity_lock_name("dir", info), std::move(words)};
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
    const std::string named = path_text(config_path);
    const fs::path state_path = config::status_path_for(config_path).parent_path();
    auto state = open_directory(state_path, "state directory");
    if (!state) return std::unexpected(std::move(state.error()));

    // The configuration file by what it is, whichever name reached it (a symbolic link, a
    // hard link, a path through ".." or a linked directory, a bind mount), and by where it
    // is (its path without links), which a file `config set` put there meanwhile (a new
    // inode) meets too; and its state directory. All at once, or none.
    locks.config_identity_ = files::identity_lock_name("config", file->info);
    locks.config_place_ = place_lock_name(file->path);
    Gathered gathered{locks.dirs_, {}, {}};
    for (const auto& [name, words] : {std::pair{locks.config_identity_, named}, std::pair{locks.config_place_, named},
                                      std::pair{state->lock_name, state->words}}) {
        if (auto ok = gathered.add(name, words); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = gathered.lock(); !ok) return std::unexpected(std::move(ok.error()));
    for (auto& target : gathered.targets) {
        auto& held = locks.held_[target.path.filename().string()];
        held.locks.push_back(std::move(target));
        held.users = 1;
    }
    locks.held_[locks.config_identity_].pin = std::move(file->pin);
    locks.held_[state->lock_name].pin = std::move(state->dir.fd);
    locks.held_dirs_.push_back({state_path, "state directory", state->lock_name});
    return locks;
}

Status RunLocks::hold_data_directory(const fs::path& data_dir) {
    if (auto ok = may_make(data_dir, config::status_path_for(config_path_).parent_path()); !ok) return ok;
    // Made now rather than when the first d-pod's directory is: the lock is named by
    // what it is. One name at a time, never through another user's link or directory.
    if (auto made = files::make_directories(data_dir); !made) return made;
    auto opened = open_directory(data_dir, "data directory");
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto ok = take(opened->lock_name, opened->words, std::move(opened->dir.fd)); !ok) return ok;
    held_dirs_.push_back({data_dir, "data directory", opened->lock_name});
    return {};
}

Status RunLocks::take(const std::string& lock_name, const std::string& words, runtime::Fd pin) {
    auto it = held_.find(lock_name);
    if (it == held_.end()) {
        Gathered gathered{dirs_, {}, {}};
        if (auto ok = gathered.add(lock_name, words); !ok) return ok;
        if (auto ok = gathered.lock(); !ok) return ok;
        it = held_.emplace(lock_name, Held{std::move(gathered.targets), {}, 0}).first;
    }
    if (!it->second.pin) it->second.pin = std::move(pin);
    ++it->second.users;
    return {};
}

void RunLocks::let_go(const std::string& lock_name) {
    // Closing a lock file's descriptors ends this process's locks on it: only once nothing
    // of this run's is held by it.
    if (auto it = held_.find(lock_name); it != held_.end() && --it->second.users == 0) held_.erase(it);
}

Status RunLocks::follow_configuration() {
    if (auto ok = follow_configuration_file(); !ok) return ok;
    for (auto& held : held_dirs_) {
        if (auto ok = follow_directory(held); !ok) return ok;
    }
    return {};
}

Status RunLocks::follow_configuration_file() {
    auto file = configuration_file(config_path_);
    // Nothing there for now (being replaced, or removed): the locks held stay.
    if (!file) return {};
    const std::string named = path_text(config_path_);
    if (auto identity = files::identity_lock_name("config", file->info); identity != config_identity_) {
        // The old file may go once it is let go, and its number with it.
        if (auto ok = take(identity, named, std::move(file->pin)); !ok) return ok;
        let_go(std::exchange(config_identity_, identity));
    }
    if (auto place = place_lock_name(file->path); place != config_place_) {
        if (auto ok = take(place, named, {}); !ok) return ok;
        let_go(std::exchange(config_place_, place));
    }
    return {};
}

// A directory its path names anew (removed and made again, moved aside, reached through a
// link turned elsewhere) is the one held from now on, once its lock is taken; the old
// one's lock is let go. Nothing there, or nothing fit to hold for now: the lock held stays,
// and what the run writes there names the fault.
Status RunLocks::follow_directory(HeldDirectory& held) {
    auto opened = open_directory(held.path, held.what);
    if (!opened || opened->lock_name == held.lock_name) return {};
    if (auto ok = take(opened->lock_name, opened->words, std::move(opened->dir.fd)); !ok) return ok;
    let_go(std::exchange(held.lock_name, opened->lock_name));
    return {};
}

}  // namespace morvane::host_core::commands
