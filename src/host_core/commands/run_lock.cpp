#include "host_core/commands/run_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/files/walk_path.hpp"
#include "text/text.hpp"

namespace morvane::host_core::commands {

namespace fs = std::filesystem;

namespace {

// The lock file in every directory a run keeps to itself.
constexpr const char* RUN_LOCK = "run.lock";

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

std::unexpected<ErrorInfo> lock_failed(const fs::path& path, const std::string& cause) {
    return std::unexpected(schema_error::context_error(cause, "lock " + path_text(path)));
}

// What the run holds, each with the words that name it when another run has it.
struct Held {
    std::vector<files::LockTarget> targets;
    std::vector<std::string> names;

    void add(runtime::Fd fd, fs::path path, std::string name) {
        targets.push_back({std::move(fd), std::move(path)});
        names.push_back(std::move(name));
    }
};

// "run.lock" in a state or data directory; the directory as the lock names it.
Status hold_directory(Held& held, const fs::path& dir, const std::string& what) {
    auto opened = files::open_state_dir(dir);
    if (!opened) return lock_failed(dir / RUN_LOCK, files::dir_fault_cause(opened.error()).cause);
    auto fd = files::open_lock_file(*opened, RUN_LOCK);
    if (!fd) return std::unexpected(std::move(fd.error()));
    held.add(std::move(*fd), opened->path / RUN_LOCK, fmt::format("the {} {}", what, path_text(opened->path)));
    return {};
}

// The configuration file itself, and the lock file beside the file its name leads to.
Status hold_configuration(Held& held, const fs::path& config_path) {
    const std::string named = path_text(config_path);
    auto walked = files::walk_path(config_path, files::WalkEnd::file);
    if (!walked) return lock_failed(config_path, files::describe_fault(walked.error(), files::errno_message));
    const fs::path name = walked->path.filename();
    // The lock needs the file open for writing; nothing is written. A file this user may
    // not write (or on a read-only file system) is held by the lock beside it alone.
    runtime::Fd file(::openat(walked->dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file && errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY) {
        return lock_failed(walked->path, files::errno_message(errno));
    }
    if (file) held.add(std::move(file), walked->path, named);

    auto dir = files::open_state_dir(walked->path.parent_path());
    if (!dir) return lock_failed(walked->path.native() + ".lock", files::dir_fault_cause(dir.error()).cause);
    auto beside = files::open_lock_file(*dir, name.native() + ".lock");
    if (!beside) return std::unexpected(std::move(beside.error()));
    held.add(std::move(*beside), dir->path / (name.native() + ".lock"), named);
    return {};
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
