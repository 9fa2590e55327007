#include "host_core/builder/tree/gate_watch.hpp"
#include "host_core/builder/tree/build_trees.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host_core/builder/link/tunnel_watch.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/os_error.hpp"
#include "log_init/log.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

// A change of a gate's mode or owner, of its entries, or of the gate itself.
constexpr std::uint32_t GATE_EVENTS = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A change of an own file: its mode, owner or links (IN_ATTRIB, which a new hard link and a
// chmod raise before anyone else can open it for writing), its content, or the file itself.
constexpr std::uint32_t FILE_EVENTS = IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// A file coming in where an own file lies, the daemon's next write of it among them.
constexpr std::uint32_t FILE_DIR_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

std::unexpected<schema_error::ErrorInfo> watch_failed(std::error_code ec) {
    return std::unexpected(schema_error::context_error(ec, "watch the builder work directory"));
}

}  // namespace

Result<GateWatch> GateWatch::open(const BuilderPaths& paths, TreeWatch tree) {
    UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!events) return watch_failed(last_error());
    auto work = open_private_dir(paths.work_dir, "", false);
    if (!work) return std::unexpected(std::move(work.error()));
    // Each gate as opened, through its descriptor: a link or a name swapped meanwhile is
    // never what is watched.
    std::vector<UniqueFd> gates;
    gates.push_back(std::move(*work));
    for (std::size_t i = 1; i < GATE_NAMES.size(); ++i) {
        const std::string name(GATE_NAMES[i]);
        UniqueFd gate(::openat(gates.front().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A gate not made yet comes as an entry of the work directory.
        if (gate) gates.push_back(std::move(gate));
    }
    for (const auto& gate : gates) {
        const std::string path = fmt::format("/proc/self/fd/{}", gate.get());
        if (::inotify_add_watch(events.get(), path.c_str(), GATE_EVENTS) < 0) return watch_failed(last_error());
    }
    GateWatch watch(paths, std::move(tree), std::move(events));
    if (auto files = watch.watch_own_files(); !files) return std::unexpected(std::move(files.error()));
    return watch;
}

Status GateWatch::watch_own_files() {
    auto files = tree_.own_files(paths_);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const auto& file : *files) {
        // One that is gone, or whose directory is, is found by the look that follows.
        if (::inotify_add_watch(events_.get(), file.c_str(), FILE_EVENTS) < 0 && errno != ENOENT && errno != ENOTDIR) {
            return watch_failed(last_error());
        }
        if (::inotify_add_watch(events_.get(), file.parent_path().c_str(), FILE_DIR_EVENTS) < 0 && errno != ENOENT &&
            errno != ENOTDIR) {
            return watch_failed(last_error());
        }
    }
    return {};
}

Status GateWatch::check() { return tree_.held(paths_); }

Status GateWatch::check_trees(std::uint32_t cargo_slots) {
    if (auto gates = check(); !gates) return gates;
    auto trees = check_build_trees(paths_, cargo_slots);
    if (trees) return trees;
    return refuse(trees.error().display());
}

Status GateWatch::refuse(std::string why) {
    auto refused = schema_error::fail(fmt::format("{}; the work directory is made afresh", why));
    tree_.found(std::move(why));
    return refused;
}

Task<schema_error::ErrorInfo> GateWatch::changed() {
    UniqueFd copy(::fcntl(events_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) co_return watch_failed(last_error()).error();
    stream_descriptor events(co_await asio::this_coro::executor, copy.release());
    std::array<char, 4096> buffer{};
    while (true) {
        // The own files as they are now (the daemon's last write of one is a new file) are
        // watched before they are looked at, so that a change after the look is told.
        if (auto files = watch_own_files(); !files) co_return std::move(files.error());
        // What came before the wait is looked at too: nothing is missed between two reads.
        if (auto own = check(); !own) co_return std::move(own.error());
        // A read, not a wait: the runtime tries it at once before it waits, so an event
        // that came just now is never left for the next one.
        auto [ec, n] = co_await events.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec && ec != asio::error::would_block && ec != asio::error::interrupted) {
            co_return schema_error::context_error(std::error_code(ec.value(), std::generic_category()),
                                                  "watch the builder work directory");
        }
    }
}

namespace {

// Waits for the builder-loop to end or the gates to change, whichever comes first.
Task<void> watch_loop(UniqueFd process, pid_t pid, GateWatch gates) {
    using namespace asio::experimental::awaitable_operators;
    const auto first = co_await (runtime::readable(process.get()) || gates.changed());
    if (first.index() == 0) {
        if (const auto& ended = std::get<0>(first); !ended) {
            MORVANE_WARN("home builder work directory is no longer watched while the builder-loop runs",
                         {{"reason", ended.error().display()}});
        }
        co_return;
    }
    if (!kill_loop_group(process.get(), pid)) co_return;
    MORVANE_WARN("home builder work directory changed while the builder-loop ran; it is stopped",
                 {{"reason", std::get<1>(first).display()}});
}

}  // namespace

Status stop_with_gates(const Child& builder, const BuilderPaths& paths, TreeWatch tree) {
    if (!runtime::running() || !builder.pid()) return {};
    UniqueFd process = pid_descriptor(*builder.pid());
    if (!process) return watch_failed(last_error());
    auto gates = GateWatch::open(paths, std::move(tree));
    if (!gates) return std::unexpected(std::move(gates.error()));
    runtime::spawn(
        [process = std::move(process), pid = *builder.pid(), gates = std::move(*gates)]() mutable -> Task<void> {
            return watch_loop(std::move(process), pid, std::move(gates));
        },
        "builder work directory watch");
    return {};
}

}  // namespace morvane::host_core::builder
