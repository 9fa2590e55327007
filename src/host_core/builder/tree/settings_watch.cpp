#include "host_core/builder/tree/settings_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host_core/builder/link/tunnel_watch.hpp"
#include "host_core/builder/tree/child_homes.hpp"
#include "host_core/builder/tree/ssh_settings.hpp"
#include "host_core/builder/tree/user_git_config.hpp"
#include "host_core/os_error.hpp"
#include "log_init/log.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

// A file of the directory saved (closed after a write), made, removed, renamed or given
// another owner or mode, or the directory itself so changed. A write not yet closed is
// left to the turns: until then the file may hold half of the edit.
constexpr std::uint32_t SETTINGS_EVENTS = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                          IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::unexpected<schema_error::ErrorInfo> watch_failed(std::error_code ec) {
    return std::unexpected(schema_error::context_error(ec, "watch the builder's settings"));
}

// Each directory above the work directory in `path`'s way, and its .cargo.
void add_above(const fs::path& work_dir, std::vector<fs::path>& dirs) {
    fs::path dir = work_dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    while (dir.has_relative_path()) {
        dir = dir.parent_path();
        dirs.push_back(dir);
        dirs.push_back(dir / ".cargo");
    }
}

// The names of the settings files (and the .cargo directory) in the watched directories.
constexpr std::array<std::string_view, 11> LINKABLE_SETTINGS{
    ".gitconfig",     ".cargo",    "config",         "config.toml",         "credentials",   "credentials.toml",
    "gitconfig",      "ssh_config", "rust-toolchain", "rust-toolchain.toml", "settings.toml"};

// The directories where a settings file of `dirs` that is a link really lies (one kept in a
// dotfiles directory and linked into the home, as stow and yadm set it up): an edit is
// saved there, not where the file is named. Only the settings' own names are looked at, so
// that links others make in a shared directory on the way add no watches.
void add_link_targets(std::vector<fs::path>& dirs) {
    const std::size_t named = dirs.size();
    for (std::size_t i = 0; i < named; ++i) {
        for (const std::string_view name : LINKABLE_SETTINGS) {
            const fs::path file = dirs[i] / name;
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(file, ec)) || ec) continue;
            const fs::path real = fs::weakly_canonical(file, ec);
            if (ec) continue;
            // A linked .cargo is itself the directory its settings are saved in.
            if (name == ".cargo") {
                dirs.push_back(real);
            } else if (real.has_parent_path()) {
                dirs.push_back(real.parent_path());
            }
        }
    }
}

// The directories the children read the user's settings from, as they are named now.
std::vector<fs::path> settings_dirs(const BuilderPaths& paths) {
    std::vector<fs::path> dirs;
    std::error_code ec;
    const fs::path absolute = fs::absolute(paths.work_dir, ec);
    if (!ec) add_above(absolute, dirs);
    const fs::path real = fs::weakly_canonical(absolute, ec);
    if (!ec && real != absolute.lexically_normal()) add_above(real, dirs);
    if (auto homes = tool_homes()) {
        for (const fs::path& dir : {homes->home, homes->cargo_home, homes->rustup_home, homes->rustup_home / "toolchains"}) {
            dirs.push_back(dir);
        }
    }
    dirs.push_back(fs::path(SYSTEM_GIT_CONFIG).parent_path());
    // git's ssh: the system file and what it usually includes, and the user's .ssh.
    const auto ssh = SshSettingsPlaces::of_this_user();
    dirs.push_back(ssh.system_file.parent_path());
    dirs.push_back(ssh.system_file.parent_path() / "ssh_config.d");
    if (ssh.home) dirs.push_back(*ssh.home / ".ssh");
    add_link_targets(dirs);
    return dirs;
}

// Why the watch ended: what the children read was refused, or the watch failed.
struct Ended {
    schema_error::ErrorInfo why;
    bool refused = false;
};

// Completes once what the children read is refused, looked at first now and then after
// each batch of changes; the directories are watched afresh each time, so that one made
// since (a .cargo) is watched too.
Task<Ended> refused(int watch, BuilderPaths paths) {
    UniqueFd copy(::fcntl(watch, F_DUPFD_CLOEXEC, 0));
    if (!copy) co_return Ended{watch_failed(last_error()).error()};
    stream_descriptor events(co_await asio::this_coro::executor, copy.release());
    std::array<char, 4096> buffer{};
    while (true) {
        // A directory that is not there is watched once it is made, by its parent's event.
        for (const auto& dir : settings_dirs(paths)) (void)::inotify_add_watch(watch, dir.c_str(), SETTINGS_EVENTS);
        if (auto held = check_child_settings(paths, paths.git_config()); !held) co_return Ended{std::move(held.error()), true};
        auto [ec, n] = co_await events.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec && ec != asio::error::would_block && ec != asio::error::interrupted) {
            co_return Ended{schema_error::context_error(std::error_code(ec.value(), std::generic_category()),
                                                        "watch the builder's settings")};
        }
        // The rest of a burst (an editor's temporary file, its rename) is taken with it.
        while (::read(watch, buffer.data(), buffer.size()) > 0) {
        }
    }
}

// Waits for the builder-loop to end or what its children read to be refused, whichever
// comes first. A watch that fails leaves the builder-loop to the turns.
Task<void> watch_loop(UniqueFd process, pid_t pid, UniqueFd watch, BuilderPaths paths) {
    using namespace asio::experimental::awaitable_operators;
    const auto first = co_await (runtime::readable(process.get()) || refused(watch.get(), std::move(paths)));
    if (first.index() == 0) co_return;
    const Ended& ended = std::get<1>(first);
    if (!ended.refused) {
        MORVANE_WARN("home builder's settings are no longer watched while the builder-loop runs",
                     {{"reason", ended.why.display()}});
        co_return;
    }
    if (!kill_loop_group(process.get(), pid)) co_return;
    MORVANE_WARN("what the home builder-loop's children read was refused while it ran; it is stopped",
                 {{"error", ended.why.display()}});
}

}  // namespace

Status stop_with_settings(const Child& builder, const BuilderPaths& paths) {
    if (!runtime::running() || !builder.pid()) return {};
    UniqueFd process = pid_descriptor(*builder.pid());
    if (!process) return watch_failed(last_error());
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch) return watch_failed(last_error());
    runtime::spawn(
        [process = std::move(process), pid = *builder.pid(), watch = std::move(watch), paths]() mutable -> Task<void> {
            return watch_loop(std::move(process), pid, std::move(watch), std::move(paths));
        },
        "builder settings watch");
    return {};
}

}  // namespace morvane::host_core::builder
