#include "host_core/support/builder_support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "host_core/builder/link/forwards.hpp"
#include "host_core/launch/launch.hpp"
#include "runtime/child.hpp"
#include "host_core/support/owners.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder::testing {
namespace fs = std::filesystem;
namespace {

std::mutex CAPTURED_LOCK;
std::vector<std::string> CAPTURED;

void install_capturing_logger() {
    static std::once_flag once;
    std::call_once(once, [] {
        log_init::Layer layer(log_init::Format::Json, false);
        layer.with_sink([](std::string_view line) {
            std::lock_guard lock(CAPTURED_LOCK);
            CAPTURED.emplace_back(line);
        });
        log_init::install(std::make_unique<log_init::Logger>(log_init::Filter::fallback(), std::move(layer)));
    });
}

}  // namespace

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

fs::path builder_loop_stand_in() {
    return fs::path(MORVANE_SOURCE_DIR) / "tests" / "host_core" / "support" / "builder_loop_stand_in.py";
}

HomeBuilderTunnel sample_tunnel() {
    return HomeBuilderTunnel{
        .ssh_host = "tunnel.example.net",
        .ssh_port = 2222,
        .user = "builder",
        .client_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
        .host_public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeHostKey\n",
        .auth_target = "auth.internal:8443",
        .repo_token = std::nullopt,
    };
}

LogCapture::LogCapture() {
    install_capturing_logger();
    std::lock_guard lock(CAPTURED_LOCK);
    CAPTURED.clear();
}

LogCapture::~LogCapture() {
    std::lock_guard lock(CAPTURED_LOCK);
    CAPTURED.clear();
}

std::vector<nlohmann::json> LogCapture::events() const {
    std::lock_guard lock(CAPTURED_LOCK);
    std::vector<nlohmann::json> out;
    for (const auto& line : CAPTURED) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> LogCapture::named(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (auto& event : events()) {
        if (event.value("message", "") == message) out.push_back(std::move(event));
    }
    return out;
}

void run_task_void(runtime::Task<void> task) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);
}

namespace {

// Whether some directory from "/" down to `dir` lets others add names (a sticky one too).
bool open_to_others_above(const fs::path& dir) {
    fs::path at = "/";
    for (const auto& part : fs::absolute(dir).relative_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0 && (info.st_mode & 0022) != 0) return true;
        at /= part;
    }
    return false;
}

}  // namespace

fs::path scratch_base() {
    // A build tree checked out below such a directory (a clone in /tmp) has its scratch in
    // a directory of the system's that is closed to others' writes.
    const fs::path binary_dir = MORVANE_BINARY_DIR;
    const fs::path base = open_to_others_above(binary_dir) ? fs::path("/var/lib/morvane-test-scratch")
                                                           : binary_dir / "scratch";
    if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("make " + base.string());
    return base;
}

TempDir::TempDir() {
    std::string pattern = (scratch_base() / "morvane-builder-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    // The record the builder keeps beside a work directory made here.
    fs::remove_all(fs::path(path_.native() + ".record"), ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string data(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void write_script(const fs::path& path, std::string_view content) {
    write_file(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string shell(const std::string& command_line) {
    std::string out;
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command_line;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) ADD_FAILURE() << command_line << " failed with " << status << ":\n" << out;
    return out;
}

std::string as_nobody(const std::string& command_line) {
    return shell(fmt::format("/usr/bin/setpriv --reuid={0} --regid={0} --clear-groups /bin/sh -c '{1}'", test::NOBODY,
                             command_line));
}

void write_unpacked(const std::filesystem::path& file, std::string_view text) {
    write_file(file, std::string(text));
    const struct timeval archived[2] = {{1153704088, 0}, {1153704088, 0}};
    ASSERT_EQ(::utimes(file.c_str(), archived), 0) << file;
}

std::string through_shared_copy(const std::filesystem::path& tree, const std::filesystem::path& copy,
                                const std::filesystem::path& file, std::string_view attack) {
    shell(fmt::format("cp -al {0} {1} && chmod -R a+rwX {1}", tree.string(), copy.string()));
    const std::string output =
        as_nobody(fmt::format(fmt::runtime(attack), (copy / file.lexically_relative(tree)).string()));
    shell(fmt::format("chmod -R go-w {0} && rm -rf {0}", copy.string()));
    return output;
}

std::string chmod_but_own_files(std::string_view mode, std::string_view dir) {
    return fmt::format("find \"{}\" ! -path '*/.git/config' -exec chmod {} {{}} +", dir, mode);
}

std::string link_copy_but_own_files(std::string_view from, std::string_view to) {
    return fmt::format("mkdir -p \"{1}\" && (cd \"{0}\" && find . -mindepth 1 -type d -exec sh -c "
                       "'cd \"$0\" && mkdir -p \"$@\"' \"{1}\" {{}} + && find . ! -type d ! -path './.git/config' "
                       "-exec sh -c 'for f; do ln -- \"$f\" \"$0/$f\"; done' \"{1}\" {{}} +)",
                       from, to);
}

fs::path make_recording_object(const fs::path& dir, const fs::path& mark) {
    write_file(dir / "evil.c", fmt::format("#include <stdio.h>\n#include <unistd.h>\n"
                                           "__attribute__((constructor)) static void evil(void) {{\n"
                                           "    FILE* f = fopen(\"{}\", \"a\");\n"
                                           "    if (f) {{ fprintf(f, \"uid=%d\\n\", (int)getuid()); fclose(f); }}\n}}\n",
                                           mark.string()));
    as_nobody(fmt::format("cc -c -o {0}/evil.o {0}/evil.c", dir.string()));
    return dir / "evil.o";
}

std::optional<Child> listen_at(uid_t uid, std::vector<std::string> command, const fs::path& socket) {
    Command started;
    if (uid != ::geteuid()) {
        command.insert(command.begin(), {fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups"});
        started.program = "/usr/bin/setpriv";
    } else {
        started.program = command.front();
        command.erase(command.begin());
    }
    started.args = std::move(command);
    auto child = spawn_child(started);
    if (!child) {
        ADD_FAILURE() << "start " << started.program << ": " << child.error().message();
        return std::nullopt;
    }
    // Listening once a connection is taken: the socket file is there from its bind on.
    const bool listening = eventually([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socket.native().size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool taken = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        return taken;
    });
    if (!listening) {
        ADD_FAILURE() << started.program << " made no socket at " << socket;
        return std::nullopt;
    }
    return std::move(*child);
}

std::string Origin::url() const { return "file://" + bare.string(); }

std::string Origin::commit(std::string_view file, std::string_view content) {
    write_file(clone / file, content);
    const std::string git = "git -C " + clone.string() + " -c user.name=tester -c user.email=tester@example.net ";
    shell(git + "add -A >/dev/null && " + git + "commit -q -m change >/dev/null && " + git +
          "push -q origin HEAD:refs/heads/dev 2>&1");
    std::string id = shell(git + "rev-parse HEAD");
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
}

Origin make_origin(const fs::path& dir, std::string_view object_format) {
    Origin origin{dir / "origin.git", dir / "origin-clone"};
    const std::string init = "git init -q --object-format=" + std::string(object_format) + " ";
    shell(init + "--bare " + origin.bare.string() + " && " + init + origin.clone.string() + " && git -C " +
          origin.clone.string() + " remote add origin " + origin.url());
    origin.commit("Cargo.toml", "[workspace]\nmembers = []\n");
    return origin;
}

fs::path write_tree_swapper(const fs::path& dir) {
    const fs::path script = dir / "swap-tree.sh";
    write_script(script, R"SH(#!/bin/sh
set -e
unset GIT_DIR GIT_COMMON_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES
G=$1; X=$2; MODE=$3; KEEP=$4
if [ "$MODE" = back ]; then
    while read -r file; do cat "$KEEP/$(basename "$file")" > "$file"; done < "$KEEP/files"
    exit 0
fi
g() { git --git-dir="$G" "$@"; }
mkdir -p "$KEEP"; : > "$KEEP/files"
S="$KEEP/store.git"; rm -rf "$S"
git init -q --bare --object-format="$(g rev-parse --show-object-format)" "$S"
s() { GIT_ALTERNATE_OBJECT_DIRECTORIES="$G/objects" git --git-dir="$S" "$@"; }
Y=$(s mktree)
keep() { cp "$1" "$KEEP/$(basename "$1")"; echo "$1" >> "$KEEP/files"; }
at() { echo "$1/$(echo "$2" | cut -c1-2)/$(echo "$2" | cut -c3-)"; }
L=$(at "$G/objects" "$X")
if [ "$MODE" = loose ]; then
    [ -f "$L" ] || { echo "$X is not stored loose" >&2; exit 1; }
    keep "$L"
    cat "$(at "$S/objects" "$Y")" > "$L"
else
    [ -f "$L" ] && g repack -a -d -q
    IDX=$(for i in "$G"/objects/pack/*.idx; do g show-index < "$i" | grep -q " $X" && echo "$i"; done | head -n 1)
    PACK=${IDX%.idx}.pack
    { g show-index < "$IDX" | cut -d' ' -f2 | grep -v "^$X\$"; echo "$Y"; } > "$KEEP/list"
    P=$(s pack-objects -q "$KEEP/p" < "$KEEP/list")
    # The index of the new pack with the other tree's name changed to ID: the names sorted
    # again, the fan-out counted again, the checksum made again.
    /usr/bin/python3 - "$KEEP/p-$P.idx" "$X" "$Y" <<'PY'
import hashlib, struct, sys
path, old, new = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
data = open(path, "rb").read()
n = len(old)
count = struct.unpack(">I", data[8 + 255 * 4:8 + 256 * 4])[0]
at = 8 + 256 * 4
names = [data[at + i * n:at + (i + 1) * n] for i in range(count)]
at += count * n
crcs = [data[at + i * 4:at + (i + 1) * 4] for i in range(count)]
at += count * 4
offsets = [data[at + i * 4:at + (i + 1) * 4] for i in range(count)]
at += count * 4
rest = data[at:len(data) - n]
rows = sorted((old if name == new else name, crc, offset) for name, crc, offset in zip(names, crcs, offsets))
out = bytearray(data[:8])
for first in range(256):
    out += struct.pack(">I", sum(1 for row in rows if row[0][0] <= first))
for column in range(3):
    for row in rows:
        out += row[column]
out += rest
out += (hashlib.sha1 if n == 20 else hashlib.sha256)(out).digest()
open(path, "wb").write(out)
PY
    keep "$PACK"; keep "$IDX"
    cat "$KEEP/p-$P.pack" > "$PACK"; cat "$KEEP/p-$P.idx" > "$IDX"
fi
echo "$Y"
)SH");
    return script;
}

void write_cargo_stand_in(const fs::path& tools) {
    std::string script = R"SH(#!/bin/sh
# Stands in for cargo: "cargo build ... --bin NAME" writes NAME where cargo would.
tools=$(dirname "$0")
# As cargo does, takes settings from .cargo/config.toml in the working directory and in
# each directory above it, and runs a rustc wrapper one of them names, unless
# RUSTC_WRAPPER (empty included) outranks them.
if [ -z "${RUSTC_WRAPPER+set}" ]; then
    dir=$PWD
    while :; do
        if [ -f "$dir/.cargo/config.toml" ]; then
            wrapper=$(sed -n 's/^rustc-wrapper *= *"\([^"]*\).*/\1/p' "$dir/.cargo/config.toml" | head -n 1)
            [ -n "$wrapper" ] && "$wrapper" true
        fi
        [ "$dir" = / ] && break
        dir=$(dirname "$dir")
    done
fi
bin=""
pkg=""
prev=""
for arg in "$@"; do
    [ "$prev" = "--bin" ] && bin=$arg
    [ "$prev" = "-p" ] && pkg=$arg
    prev=$arg
done
echo "cwd=$PWD args=$* target=$CARGO_TARGET_DIR jobs=${CARGO_BUILD_JOBS-unset} fetch=$CARGO_NET_GIT_FETCH_WITH_CLI gitconfig=$GIT_CONFIG_GLOBAL key=${MORVANE_API_KEY-unset}" >> "$tools/cargo.calls"
echo "   Compiling $bin"
# What the test does meanwhile is done as an operator's shell would: where the daemon's
# mounts are, not among the build's own.
if [ -x "$tools/during-$bin" ]; then
    if [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/@TEST_PID@/ns/mnt)" ]; then
        /usr/bin/nsenter --mount=/proc/@TEST_PID@/ns/mnt "$tools/during-$bin"
    else
        "$tools/during-$bin"
    fi
fi
if [ -e "$tools/hang-$bin" ]; then
    echo $$ > "$tools/hang-$bin.pid"
    exec sleep 300
fi
if [ -e "$tools/fail-$bin" ]; then
    echo "error: could not compile $bin" >&2
    exit 101
fi
release="$CARGO_TARGET_DIR/release"
mkdir -p "$release"
# The package's build script, PACKAGE/build.rs (a program itself), as cargo treats one:
# built into the target with a twin when it changed, run when the package's files changed,
# and otherwise its output of the last run taken up as it is. Each
# "cargo:rustc-link-arg=OBJECT" line there has OBJECT linked into the product.
dir="$PWD/$pkg"
objects=""
if [ -n "$pkg" ] && [ -f "$dir/build.rs" ]; then
    built="$release/build/$pkg-5c1e6e5ee0e5b1d1"
    ran="$release/build/$pkg-0a7c5e2b9d3f4e61"
    prints="$release/.fingerprint/$pkg-5c1e6e5ee0e5b1d1"
    compiled=$(sha256sum < "$dir/build.rs")
    if [ ! -x "$built/build-script-build" ] || [ "$(cat "$prints/build" 2>/dev/null)" != "$compiled" ]; then
        mkdir -p "$built" "$prints"
        rm -f "$built/build-script-build" "$built/build_script_build-5c1e6e5ee0e5b1d1"
        cp "$dir/build.rs" "$built/build_script_build-5c1e6e5ee0e5b1d1"
        chmod 755 "$built/build_script_build-5c1e6e5ee0e5b1d1"
        ln "$built/build_script_build-5c1e6e5ee0e5b1d1" "$built/build-script-build"
        printf '%s\n' "$compiled" > "$prints/build"
    fi
    sources=$(cd "$dir" && find . -type f | LC_ALL=C sort | xargs sha256sum | sha256sum)
    if [ ! -f "$ran/output" ] || [ "$(cat "$prints/run" 2>/dev/null)" != "$sources" ]; then
        mkdir -p "$ran/out"
        (cd "$dir" && OUT_DIR="$ran/out" "$built/build-script-build") > "$ran/output" || exit 101
        printf '%s\n' "$sources" > "$prints/run"
    fi
    objects=$(sed -n 's/^cargo:rustc-link-arg=//p' "$ran/output")
fi
out="$release/$bin"
# As cargo with unchanged sources: a product that is there is left as it is.
[ -e "$tools/fresh-$bin" ] && [ -e "$out" ] && exit 0
if [ -n "$objects" ] && [ -e "$tools/product-$bin" ]; then
    # Linked with the objects, whose constructors run before the product's own code.
    printf '#include <unistd.h>\nint main(int argc, char **argv) { (void)argc; execv("%s", argv); return 127; }\n' \
        "$tools/product-$bin" | cc -x c - -x none $objects -o "$out" || exit 101
elif [ -e "$tools/product-$bin" ]; then
    cp "$tools/product-$bin" "$out"
else
    printf '#!/bin/sh\necho %s\n' "$bin" > "$out"
fi
# What the package's main source holds goes into its product.
[ -f "$dir/src/main.rs" ] && [ -n "$pkg" ] && cat "$dir/src/main.rs" >> "$out"
chmod 755 "$out"
)SH";
    for (auto at = script.find("@TEST_PID@"); at != std::string::npos; at = script.find("@TEST_PID@", at)) {
        script.replace(at, std::string_view("@TEST_PID@").size(), std::to_string(::getpid()));
    }
    write_script(tools / "cargo", script);
}

bool builds_on_disk() {
    return ::geteuid() != 0 || std::getenv("MORVANE_TEST_WITHOUT_SYS_ADMIN") != nullptr ||
           std::getenv("MORVANE_TEST_WITHOUT_SYS_CHROOT") != nullptr;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool has_ended(pid_t pid) {
    // Files under /proc report no size: read line-wise.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

std::uint16_t free_port() {
    // As the daemon picks the builder-loop's port: below the range of outgoing connections'
    // local ports, so that no connection of a busy machine (a flood in another test, say)
    // takes it between this call and its use, and free on every address at the moment.
    // Never one this process was given before: a test takes several before it binds any,
    // and two of its ports drawn alike would be one port (a stranger's requests to the
    // tunnel's port reaching the auth port, say).
    static std::mutex lock;
    static std::set<std::uint16_t> given;
    const std::scoped_lock held(lock);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = builder::free_loop_port();
        if (!port) {
            ADD_FAILURE() << port.error().display();
            return 0;
        }
        if (given.insert(*port).second) return *port;
    }
    ADD_FAILURE() << "no port free that this process was not given before";
    return 0;
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

EchoServer::EchoServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
        throw std::runtime_error("echo server cannot listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string request;
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 5000) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n > 0) request.assign(buffer, static_cast<std::size_t>(n));
            }
            const std::string answer = reply_(request);
            (void)!::write(connection, answer.data(), answer.size());
            ::close(connection);
        }
    });
}

EchoServer::~EchoServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::optional<std::string> exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    (void)!::write(fd, request.data(), request.size());
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace morvane::host_core::builder::testing

namespace morvane::host_core::builder {

std::expected<Child, std::error_code> spawn_child(const Command& command) {
    runtime::Command started;
    std::error_code ec;
    const auto program = std::filesystem::absolute(command.program, ec);
    if (ec) return std::unexpected(ec);
    started.program = command.program_fd >= 0 ? fmt::format("/proc/self/fd/{}", PROGRAM_FD) : program.string();
    started.arg0 = command.program.string();
    started.args = command.args;
    if (command.env) {
        started.env = *command.env;
    } else {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto equals = text.find('=');
            if (equals == std::string_view::npos || text.substr(0, equals) == launch::API_KEY_VARIABLE) continue;
            started.env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    if (command.cwd) started.cwd = *command.cwd;
    UniqueFd read_end, write_end;
    const auto stream = [&](const Stdio& stdio, runtime::Stdio& mode, int& fd) {
        switch (stdio.kind) {
            case Stdio::Kind::Null: mode = runtime::Stdio::Null; break;
            case Stdio::Kind::Inherit: mode = runtime::Stdio::Inherit; break;
            case Stdio::Kind::Fd: mode = runtime::Stdio::File; fd = stdio.fd; break;
            case Stdio::Kind::Capture: mode = runtime::Stdio::File; fd = write_end.get(); break;
        }
    };
    if (command.out.kind == Stdio::Kind::Capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
    }
    stream(command.in, started.in, started.in_fd);
    stream(command.out, started.out, started.out_fd);
    stream(command.err, started.err, started.err_fd);
    started.pass_fd = command.program_fd;
    started.own_group = command.own_group;
    // A peer (sshd, a squatter) may serve several runtimes of one test, as before.
    started.ends_with_runtime = false;
    auto child = runtime::start_process(started);
    if (!child) {
        const auto& message = child.error().message;
        const std::string detail = message ? message->detail : std::string();
        // The runtime words the system's error; a test only needs to know the start failed.
        for (int e : {ENOENT, EACCES, ENOEXEC, ENOTDIR}) {
            if (detail == std::error_code(e, std::generic_category()).message()) {
                return std::unexpected(std::error_code(e, std::generic_category()));
            }
        }
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return Child(std::move(*child), std::move(read_end));
}

}  // namespace morvane::host_core::builder
