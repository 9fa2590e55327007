#pragma once
// Shared helpers of the home-builder tests: a clock the test moves, captured log events,
// a runner for coroutines, scratch directories, stand-in programs and loopback peers.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "host_core/builder/clock.hpp"
#include "host_core/builder/neighbours.hpp"
#include "host_core/builder/process.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::builder::testing {

// The stand-in builder-loop program (see its header comment).
std::filesystem::path builder_loop_stand_in();

// Tunnel parameters of a made-up tunnel server.
HomeBuilderTunnel sample_tunnel();

// A monotonic clock that moves only when the test says so.
class ManualClock final : public Clock {
public:
    Instant now() const override {
        ++reads_;
        return Instant(std::chrono::nanoseconds(ticks_.load()));
    }
    void advance(std::chrono::nanoseconds by) { ticks_ += by.count(); }
    // How often the code under test has looked at the time: a test waits on this to know
    // that a deadline has been taken, or that a later look has seen an advance.
    std::uint64_t reads() const { return reads_.load(); }

private:
    std::atomic<std::int64_t> ticks_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
    mutable std::atomic<std::uint64_t> reads_{0};
};

// Log events written by the code under test, as JSON objects ("level", "message",
// "target" and the fields). Installs the process's logger on first use.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<nlohmann::json> events() const;
    // The events with this message.
    std::vector<nlohmann::json> named(std::string_view message) const;
};

// Runs a coroutine to its end on a fresh io_context and gives its result.
void run_task_void(runtime::Task<void> task);
template <class T>
T run_task(runtime::Task<T> task) {
    std::optional<T> result;
    run_task_void([](runtime::Task<T> t, std::optional<T>& out) -> runtime::Task<void> {
        out.emplace(co_await std::move(t));
    }(std::move(task), result));
    return std::move(*result);
}

// Where scratch directories are made: a directory of the build tree, not the system's
// temporary directory. A builder work directory may not lie below a directory that others
// may add names to, as /tmp (sticky, writable by all) is; the build tree's directories are
// closed to others' writes, and others may pass through them.
std::filesystem::path scratch_base();

// A scratch directory under `scratch_base`, removed with everything in it when dropped,
// and with the record the builder keeps beside it when it served as a work directory.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable until dropped.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// Writes an executable script.
void write_script(const std::filesystem::path& path, std::string_view content);

// Polls `condition` every 20 ms for at most `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the daemon under test has cargo build in the trees on disk, held by walks, as
// one running as root does when it may not make mount namespaces or enter one: true in the
// CTest entries run without CAP_SYS_ADMIN or CAP_SYS_CHROOT (MORVANE_TEST_WITHOUT_SYS_ADMIN,
// MORVANE_TEST_WITHOUT_SYS_CHROOT). Otherwise a daemon
// running as root builds in memory, and nothing of its builds is on disk.
bool builds_on_disk();

// True once the process has ended, also while it waits, a zombie, to be collected.
bool has_ended(pid_t pid);

// A TCP port that was free a moment ago on every address, below the kernel's range of
// ports for outgoing connections.
std::uint16_t free_port();
// 127.0.0.1:`port`, for bind and connect.
sockaddr_in loopback(std::uint16_t port);

// True while something accepts connections on 127.0.0.1:`port`.
bool accepts(std::uint16_t port);

// Runs a shell command line and gives its standard output; fails the calling test when
// it exits non-zero.
std::string shell(const std::string& command_line);
// The same as uid 65534, another local user (the line is put in single quotes).
std::string as_nobody(const std::string& command_line);
// An operator's moment with a tree: copied to `copy` with hard links and the copy opened to
// everyone; uid 65534 runs `attack` with `{}` the copy's name of `file` and gives its
// output; the copy is closed again, and removed. `copy`'s directory must let others pass.
std::string through_shared_copy(const std::filesystem::path& tree, const std::filesystem::path& copy,
                                const std::filesystem::path& file, std::string_view attack);

// Writes `text` to `file` of an unpacked registry crate as cargo unpacks it: with the time
// of writing its archive gives it, long before the file was made.
void write_unpacked(const std::filesystem::path& file, std::string_view text);

// Shell text for an operator's moment that passes the daemon's own files by (a checkout's
// .git/config, held on its own: a chmod or a new link of it is found at once): `chmod -R
// {mode} {dir}` of everything else, and `cp -al {from} {to}` of everything else. For tests of
// the defences behind that one. The paths go in double quotes, so a shell variable in one
// is expanded.
std::string chmod_but_own_files(std::string_view mode, std::string_view dir);
std::string link_copy_but_own_files(std::string_view from, std::string_view to);

// Compiles, as uid 65534, an object `dir`/evil.o whose constructor appends "uid=N" and a
// line feed (N the user running it) to `mark`: what any program linked with it does first.
// `dir` must be open to that user. Gives the object's path.
std::filesystem::path make_recording_object(const std::filesystem::path& dir, const std::filesystem::path& mark);

// A real peer listening on the Unix socket `socket` (ssh-agent, dbus-daemon): `command`
// (a program's path and its arguments) run as `uid`, through setpriv with that user and
// group alone unless it is the test's own; killed when dropped. Fails the test, and is
// absent, when no socket appears at `socket` within 10 s.
std::optional<Child> listen_at(uid_t uid, std::vector<std::string> command, const std::filesystem::path& socket);

// A bare git repository standing in for the builder's remote, with a "dev" branch, and a
// clone the test commits to it from.
struct Origin {
    std::filesystem::path bare;
    std::filesystem::path clone;

    // The repository URL the builder is configured with.
    std::string url() const;
    // Commits `content` as `file` and pushes it to "dev"; the new commit id.
    std::string commit(std::string_view file, std::string_view content);
};

// A fresh origin under `dir` whose "dev" holds one commit with a Cargo.toml; its ids are
// of `object_format` ("sha1" or "sha256").
Origin make_origin(const std::filesystem::path& dir, std::string_view object_format = "sha1");

// Writes, as `dir`/swap-tree.sh, a script that stores another tree under the id of a tree
// of a git directory, as someone who reaches that directory could, and prints the other
// tree's id. "swap-tree.sh GITDIR ID loose|pack KEEP < ENTRIES": the other tree is the one
// `git mktree` makes of ENTRIES (naming objects GITDIR holds); with "loose", ID's loose
// file (ID must be stored loose) is written in place with its bytes; with "pack", the
// objects are packed first when ID is loose, and the pack holding ID and its index are
// written in place with a pack of the same objects whose index lists the other tree under
// ID. Every file it writes is kept first in KEEP; "swap-tree.sh GITDIR - back KEEP"
// writes them back in place. Gives the script's path.
std::filesystem::path write_tree_swapper(const std::filesystem::path& dir);

// Writes the cargo stand-in as `tools`/cargo. "cargo build ... -p PACKAGE --bin NAME"
// appends one line "cwd=... args=... target=... jobs=... fetch=... gitconfig=... key=..."
// to `tools`/cargo.calls and prints a line to its output; runs `tools`/during-NAME when
// there is one; then, when `tools` holds "hang-NAME", it writes its process id to
// "hang-NAME.pid" and sleeps; when it holds "fail-NAME", it fails with status 101;
// otherwise it writes NAME into $CARGO_TARGET_DIR/release: a copy of `tools`/product-NAME
// when present, else a small script; with "fresh-NAME" in `tools`, one already there is
// left as it is, as cargo leaves a product whose sources did not change. What the
// checkout (its working directory) holds of the package is compiled in as cargo would:
// PACKAGE/src/main.rs is appended to the product, and PACKAGE/build.rs, a program, is
// the package's build script: built into release/build/PACKAGE-5c1e6e5ee0e5b1d1 (as
// build-script-build and its twin) when it changed, run in the package's directory when
// any file of the package changed, its output kept in
// release/build/PACKAGE-0a7c5e2b9d3f4e61/output and otherwise taken up as it is; each
// "cargo:rustc-link-arg=OBJECT" line of it links OBJECT (with `cc`) into a product made
// from `tools`/product-NAME, whose constructors then run first. Before all that, as cargo
// does, it runs the rustc wrapper that a .cargo/config.toml in its working directory or
// any directory above names ("rustc-wrapper = \"PROGRAM\""), as "PROGRAM true", unless
// RUSTC_WRAPPER is set.
void write_cargo_stand_in(const std::filesystem::path& tools);

// A loopback TCP server on its own thread: each connection gets `reply(request bytes)`
// once the client has sent something, then is closed. Stops when dropped.
class EchoServer {
public:
    explicit EchoServer(std::function<std::string(const std::string&)> reply);
    ~EchoServer();
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::function<std::string(const std::string&)> reply_;
    std::thread thread_;
};

// Connects to 127.0.0.1:`port`, sends `request` and reads until the peer closes
// (bounded by `limit`). Absent when the connection fails.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace morvane::host_core::builder::testing

namespace morvane::host_core::builder {

// How a test starts a process of its own (a peer, a squatter, a stand-in): the daemon's
// children come through launch::start, which takes only a checked program; a test's
// programs are whatever the test needs.

// One standard stream of a test's child.
struct Stdio {
    enum class Kind { Null, Inherit, Fd, Capture };
    Kind kind = Kind::Null;
    int fd = -1;  // for Kind::Fd; the caller keeps it open until the spawn returned

    static Stdio null() { return {Kind::Null, -1}; }
    static Stdio inherit() { return {Kind::Inherit, -1}; }
    static Stdio file(const UniqueFd& fd) { return {Kind::Fd, fd.get()}; }
    static Stdio capture() { return {Kind::Capture, -1}; }
};

struct Command {
    std::filesystem::path program;  // a path
    std::vector<std::string> args;
    // Exactly these variables. Absent: this process's environment without the API key.
    std::optional<EnvList> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::null();
    Stdio out = Stdio::null();
    Stdio err = Stdio::null();  // Capture is supported for `out` only
    // When set, the program that runs is this open file, kept by the child as PROGRAM_FD.
    int program_fd = -1;
    bool own_group = false;
};

inline constexpr int PROGRAM_FD = 3;

// Starts a test's own process under a builder::Child handle.
std::expected<Child, std::error_code> spawn_child(const Command& command);

}  // namespace morvane::host_core::builder
