// The daemon's ends of the tunnel's forwards, with real sockets and another local user:
// the auth port is the daemon's for the builder-loop's life and leads only to ssh's socket,
// and the builder port is reached only through a connection the builder-loop accepted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host_core/builder/link/forwards.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/squatter.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A Unix socket listening at `path`.
UniqueFd unix_listener(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy_n(path.c_str(), path.native().size(), address.sun_path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
}

// Stands in for ssh's local forward at the auth socket: answers "authz got {request}" on each
// connection and keeps it open until the other side closes it, many at once.
class FakeSshForward {
public:
    explicit FakeSshForward(const fs::path& path) : listener_(unix_listener(path)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSshForward() {
        stopping_ = true;
        thread_.join();
    }
    // Connections it was given, and how many of them are still open.
    std::size_t connections() const { return connections_; }
    std::size_t open() const { return open_; }

private:
    void serve() {
        std::vector<UniqueFd> held;
        while (!stopping_) {
            std::vector<pollfd> ready{{listener_.get(), POLLIN, 0}};
            for (const auto& fd : held) ready.push_back({fd.get(), POLLIN, 0});
            if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
            for (std::size_t i = ready.size(); i-- > 1;) {
                if (ready[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(ready[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    const std::string answer = "authz got " + std::string(buffer, static_cast<std::size_t>(n));
                    (void)!::write(ready[i].fd, answer.data(), answer.size());
                } else {
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(i - 1));
                }
            }
            if (ready[0].revents != 0) {
                held.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                ++connections_;
            }
            open_ = held.size();
        }
    }

    UniqueFd listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> open_{0};
    std::thread thread_;
};

// Asks at the auth port and prints "{how} {text} -> {answer}" (the answer empty when the
// connection was closed unanswered); a "6" after a command or "once" connects from an IPv6
// socket to the IPv4 address mapped. Run as "once PORT TEXT" it asks once and ends. Run as
// "loop PORT", it stands in for the builder-loop and reads commands from its standard input:
//   self TEXT       asks itself
//   child TEXT      a child of it asks, with a connection of its own
//   hold N TEXT     asks N times itself and keeps the connections open; prints how many
//                   were answered
//   drop            closes the connections it holds
//   hand TEXT       asks itself, hands the open connection to a child and ends; the child
//                   prints "handed closed" once the connection is closed (or "handed open"
//                   after 10 s)
constexpr std::string_view ASKER = R"(
import os, socket, sys
port = int(sys.argv[2])
held = []
def connect(text, v6=False):
    if v6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.settimeout(3)
        s.connect(("::ffff:127.0.0.1", port))
    else:
        s = socket.create_connection(("127.0.0.1", port), timeout=3)
    s.sendall(text.encode())
    return s
def answer(s):
    try:
        return s.recv(4096).decode()
    except OSError:
        return ""
def ask(text, v6=False):
    try:
        with connect(text, v6) as s:
            return answer(s)
    except OSError:
        return ""
def say(how, text, got):
    print(how, text, "->", got, flush=True)
if sys.argv[1].startswith("once"):
    say(sys.argv[1], sys.argv[3], ask(sys.argv[3], sys.argv[1] == "once6"))
    sys.exit(0)
for line in sys.stdin:
    how, *rest = line.split()
    if how in ("self", "self6"):
        say(how, rest[0], ask(rest[0], how == "self6"))
    elif how == "child":
        pid = os.fork()
        if pid == 0:
            say(how, rest[0], ask(rest[0]))
            os._exit(0)
        os.waitpid(pid, 0)
    elif how == "hold":
        answered = 0
        for _ in range(int(rest[0])):
            s = connect(rest[1])
            held.append(s)
            answered += answer(s) != ""
        say(how, rest[1], answered)
    elif how == "drop":
        for s in held:
            s.close()
        held.clear()
        say(how, "-", "")
    elif how == "hand":
        s = connect(rest[0])
        got = answer(s)
        if os.fork() == 0:
            s.settimeout(10)
            try:
                left = s.recv(4096)
            except OSError:
                left = b"?"
            print("handed", "closed" if left == b"" else "open", flush=True)
            os._exit(0)
        say(how, rest[0], got)
        os._exit(0)
)";

// The stand-in builder-loop: the ASKER program taking commands.
class AskingLoop {
public:
    explicit AskingLoop(std::uint16_t port) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        UniqueFd commands_in(ends[0]);
        commands_ = UniqueFd(ends[1]);
        log_ = UniqueFd(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        Command command;
        command.program = "/usr/bin/python3";
        command.args = {"-c", std::string(ASKER), "loop", std::to_string(port)};
        command.in = Stdio::file(commands_in);
        command.out = Stdio::file(log_);
        auto child = spawn_child(command);
        EXPECT_TRUE(child);
        if (child) process_.emplace(std::move(*child));
    }
    pid_t pid() const { return process_ && process_->pid() ? *process_->pid() : 0; }
    // Sends a command and gives the line it printed for it (blocking).
    std::string run(const std::string& command) {
        const std::size_t before = testing::read_file(dir_ / "log").size();
        const std::string line = command + "\n";
        EXPECT_EQ(::write(commands_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string out;
        EXPECT_TRUE(testing::eventually([&] {
            out = testing::read_file(dir_ / "log").substr(before);
            return out.find('\n') != std::string::npos;
        }))
            << command;
        return out.substr(0, out.find('\n'));
    }
    std::string log() const { return testing::read_file(dir_ / "log"); }

private:
    TempDir dir_;
    UniqueFd commands_;
    UniqueFd log_;
    std::optional<Child> process_;
};

// Asks once from a process of its own ("once", or "once6" over IPv6), as `uid` when set
// (root only).
std::string ask_once(std::uint16_t port, std::string_view text, std::optional<uid_t> uid = std::nullopt,
                     std::string_view how = "once") {
    Command command;
    command.program = "/usr/bin/python3";
    command.args = {"-c", std::string(ASKER), std::string(how), std::to_string(port), std::string(text)};
    if (uid) {
        command.args.insert(command.args.begin(), {fmt::format("--reuid={}", *uid), fmt::format("--regid={}", *uid),
                                                   "--clear-groups", "/usr/bin/python3"});
        command.program = "/usr/bin/setpriv";
    }
    command.out = Stdio::capture();
    auto child = spawn_child(command);
    EXPECT_TRUE(child);
    if (!child) return "";
    (void)testing::run_task(child->wait());
    child->drain_output();
    const std::string& out = child->output();
    return out.substr(0, out.find('\n'));
}

class Forwards : public ::testing::Test {
protected:
    void SetUp() override {
        config.port = testing::free_port();
        config.auth_port = testing::free_port();
    }

    TempDir work;
    BuilderPaths paths{work / "work"};
    BuilderConfig config;
};

// The auth port, and the builder port, which is named rather than refused.
TEST_F(Forwards, AnotherUsersSocketOnTheAuthPortRefusesItEvenOneThatCannotListen) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user is uid 65534, for root only";
    struct Case {
        const char* name;
        const char* address;
        bool listening;
        bool v6_only;
        bool refused;
    };
    const Case cases[] = {
        {"listening on loopback", "127.0.0.1", true, false, true},
        {"listening on the wildcard", "0.0.0.0", true, false, true},
        {"listening on the IPv6 wildcard, IPv4 too", "::", true, false, true},
        // Bound before the daemon's socket listened, it could not listen itself but could
        // still connect from the port.
        {"bound without listening", "127.0.0.1", false, false, true},
        {"bound without listening on the IPv6 wildcard", "::", false, false, true},
        // It never receives a connection to 127.0.0.1.
        {"listening on the IPv6 wildcard only", "::", true, true, false},
    };
    for (std::uint16_t BuilderConfig::*port : {&BuilderConfig::auth_port, &BuilderConfig::port}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            config.auth_port = testing::free_port();
            config.port = testing::free_port();
            const std::uint16_t taken = config.*port;
            testing::Squatter squatter;
            if (c.listening) {
                ASSERT_NO_FATAL_FAILURE(squatter.start(taken, c.address, c.v6_only));
            } else {
                ASSERT_NO_FATAL_FAILURE(squatter.bind_only(taken, c.address));
            }
            auto forwards = LoopForwards::open(config, paths);
            const std::string held = fmt::format("port {} is held by another process (uid {})", taken, squatter.uid());
            if (c.refused && port == &BuilderConfig::port) {
                // Nothing the builder-loop needs arrives there: the forwards open without it
                // and every report names the holder.
                ASSERT_TRUE(forwards) << forwards.error().display();
                for (int turn = 0; turn < 2; ++turn) EXPECT_EQ(forwards_problem(forwards->take_reports()), held);
            } else if (c.refused) {
                ASSERT_FALSE(forwards);
                EXPECT_EQ(forwards.error().display(), held);
            } else {
                ASSERT_TRUE(forwards) << forwards.error().display();
                EXPECT_TRUE(testing::accepts(taken));
            }
        }
    }
}

TEST_F(Forwards, TheAuthPortLeadsOnlyToSshsSocketAndEndsWithTheBuilderLoop) {
    auto opened = LoopForwards::open(config, paths);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(fs::status(paths.tunnel_dir()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    AskingLoop loop(config.auth_port);
    runtime::block_on([](LoopForwards& forwards, AskingLoop& loop, const BuilderPaths& paths,
                         std::uint16_t port) -> Task<void> {
        EXPECT_TRUE(forwards.serve(loop.pid(), testing::free_port()));
        // No ssh yet: the query is closed unanswered, and the report says why.
        EXPECT_EQ(co_await runtime::spawn_blocking([&loop] { return loop.run("self before"); }), "self before -> ");
        const AuthForwardReport no_ssh = forwards.take_report();
        EXPECT_EQ(no_ssh.unanswered, 1u);
        EXPECT_EQ(no_ssh.unanswered_reason, "ssh's forward is not ready (No such file or directory)");
        EXPECT_EQ(no_ssh.refused, 0u);
        EXPECT_EQ(auth_forward_problem(no_ssh, port),
                  "1 of the builder-loop's authorization queries not passed on: ssh's forward is not ready (No such "
                  "file or directory)");

        // ssh's forward is there: the query is answered through it, and a connection the
        // builder-loop left to its child ends when the builder-loop does.
        auto ssh = std::make_shared<FakeSshForward>(paths.tunnel_dir() / AUTH_SOCKET);
        EXPECT_EQ(co_await runtime::spawn_blocking([&loop] { return loop.run("hand during"); }),
                  "hand during -> authz got during");
        auto handed = [&loop] {
            return testing::eventually([&] { return loop.log().find("handed ") != std::string::npos; }, 15s);
        };
        EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(handed)));
        EXPECT_NE(loop.log().find("handed closed"), std::string::npos) << "the connection outlived the builder-loop";

        // Ended: new queries are closed unanswered, while the port stays the daemon's.
        auto after_end = [port] { return ask_once(port, "again"); };
        EXPECT_EQ(co_await runtime::spawn_blocking(std::move(after_end)), "once again -> ");
        auto try_port = [port] {
            testing::Squatter late;
            return late.try_to_listen(port, "127.0.0.1");
        };
        EXPECT_FALSE(co_await runtime::spawn_blocking(try_port));
        EXPECT_EQ(ssh->connections(), 1u);

        co_await forwards.close();
        EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(try_port))) << "let go once closed";
    }(*opened, loop, paths, config.auth_port));
}

// Every connection to the auth port that the builder-loop did not make itself is closed
// unanswered and counted, whoever made it: another user, the builder-loop's own child, a
// process of the daemon's user, the daemon itself.
TEST_F(Forwards, TheAuthPortPassesOnOnlyTheBuilderLoopsOwnConnections) {
    auto opened = LoopForwards::open(config, paths);
    ASSERT_TRUE(opened) << opened.error().display();
    FakeSshForward ssh(paths.tunnel_dir() / AUTH_SOCKET);
    AskingLoop loop(config.auth_port);
    struct Case {
        const char* name;
        std::function<std::string()> ask;
        std::string answer;
        std::size_t refused;
        std::optional<uid_t> uid;
    };
    const std::uint16_t port = config.auth_port;
    std::vector<Case> cases = {
        {"the builder-loop", [&] { return loop.run("self 1"); }, "self 1 -> authz got 1", 0, std::nullopt},
        {"a child of the builder-loop", [&] { return loop.run("child 2"); }, "child 2 -> ", 1, ::geteuid()},
        {"another process of the daemon's user", [&] { return ask_once(port, "3"); }, "once 3 -> ", 1, ::geteuid()},
        {"the daemon itself",
         [&] {
             const auto got = testing::exchange(port, "4", 3s);
             return got ? "daemon 4 -> " + *got : std::string("no connection");
         },
         "daemon 4 -> ", 1, ::geteuid()},
    };
    // Only root may be another user.
    if (::geteuid() == 0) {
        cases.push_back({"another user", [&] { return ask_once(port, "5", 65534); }, "once 5 -> ", 1, 65534});
        cases.push_back({"another user over IPv6", [&] { return ask_once(port, "6", 65534, "once6"); }, "once6 6 -> ",
                         1, 65534});
    }
    cases.push_back({"the builder-loop over IPv6", [&] { return loop.run("self6 7"); }, "self6 7 -> authz got 7", 0,
                     std::nullopt});
    cases.push_back(
        {"the builder-loop again", [&] { return loop.run("self 8"); }, "self 8 -> authz got 8", 0, std::nullopt});
    runtime::block_on([](LoopForwards& forwards, AskingLoop& loop, const std::vector<Case>& cases) -> Task<void> {
        EXPECT_TRUE(forwards.serve(loop.pid(), testing::free_port()));
        for (const auto& c : cases) {
            // (No SCOPED_TRACE: its scope would end on another thread.)
            EXPECT_EQ(co_await runtime::spawn_blocking(c.ask), c.answer) << c.name;
            const AuthForwardReport report = forwards.take_report();
            EXPECT_EQ(report.refused, c.refused) << c.name;
            EXPECT_EQ(report.refused_uid, c.uid) << c.name;
            EXPECT_EQ(report.unanswered, 0u) << c.name << ": " << report.unanswered_reason;
        }
        co_await forwards.close();
    }(*opened, loop, cases));
    EXPECT_EQ(ssh.connections(), 3u);
}

// The builder-loop's own queries have places of their own, and when they are all taken the
// next query is counted as not passed on, with the reason.
TEST_F(Forwards, TheBuilderLoopsQueriesBeyondTheBoundAreReported) {
    auto opened = LoopForwards::open(config, paths);
    ASSERT_TRUE(opened) << opened.error().display();
    FakeSshForward ssh(paths.tunnel_dir() / AUTH_SOCKET);
    AskingLoop loop(config.auth_port);
    runtime::block_on([](LoopForwards& forwards, AskingLoop& loop, FakeSshForward& ssh,
                         std::uint16_t port) -> Task<void> {
        EXPECT_TRUE(forwards.serve(loop.pid(), testing::free_port()));
        const std::string hold = fmt::format("hold {} q", FORWARD_CONNECTIONS);
        EXPECT_EQ(co_await runtime::spawn_blocking([&] { return loop.run(hold); }),
                  fmt::format("hold q -> {}", FORWARD_CONNECTIONS));
        EXPECT_EQ(co_await runtime::spawn_blocking([&] { return loop.run("self more"); }), "self more -> ");
        const AuthForwardReport full = forwards.take_report();
        EXPECT_EQ(full.unanswered, 1u);
        EXPECT_EQ(full.refused, 0u);
        EXPECT_EQ(auth_forward_problem(full, port),
                  fmt::format("1 of the builder-loop's authorization queries not passed on: the forward holds {} "
                              "of them already",
                              FORWARD_CONNECTIONS));

        // Places come free as the builder-loop closes its connections.
        EXPECT_EQ(co_await runtime::spawn_blocking([&] { return loop.run("drop"); }), "drop - -> ");
        auto freed = [&ssh] { return testing::eventually([&] { return ssh.open() == 0; }); };
        EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(freed)));
        EXPECT_EQ(co_await runtime::spawn_blocking([&] { return loop.run("self after"); }),
                  "self after -> authz got after");
        EXPECT_EQ(forwards.take_report(), AuthForwardReport{});
        co_await forwards.close();
    }(*opened, loop, ssh, config.auth_port));
}

TEST_F(Forwards, ABuilderPortConnectionThatAnotherProcessAcceptedCarriesNothing) {
    // This process listens on the builder-loop's port, so the port is the "builder-loop's",
    // but another user's process shares the listening socket and accepts what comes.
    const std::uint16_t loop_port = testing::free_port();
    testing::ForeignAcceptor other;
    ASSERT_NO_FATAL_FAILURE(other.start(loop_port));

    auto opened = LoopForwards::open(config, paths);
    ASSERT_TRUE(opened) << opened.error().display();
    testing::LogCapture logs;
    const std::string answer = runtime::block_on([](LoopForwards& forwards, const BuilderPaths& paths,
                                                    std::uint16_t loop_port) -> Task<std::string> {
        EXPECT_TRUE(forwards.serve(::getpid(), loop_port));
        // As ssh's remote forward does, with a build request and its token.
        auto request = [socket = paths.tunnel_dir() / BUILDER_SOCKET] {
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::copy_n(socket.c_str(), socket.native().size(), to.sun_path);
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::string("no socket");
            const std::string_view build = "POST /build HTTP/1.0\r\nAuthorization: Bearer secret-token\r\n\r\n";
            (void)!::write(fd.get(), build.data(), build.size());
            std::string got;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
            return got;
        };
        const std::string got = co_await runtime::spawn_blocking(std::move(request));
        co_await forwards.close();
        co_return got;
    }(*opened, paths, loop_port));
    EXPECT_EQ(answer, "");
    ASSERT_TRUE(testing::eventually([&] { return other.saw(1); })) << other.record();
    EXPECT_EQ(other.record(), "connection\nreceived 0\n");
    const auto refused = logs.named("home builder request not passed on");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["error"],
              fmt::format("a connection to port {} was accepted by another process than the builder-loop", loop_port));
}

// Holds `count` connections to `address`:`port` from a process of its own, as `uid` when
// set (root only), until each is closed or reset by the other side or 10 s have passed:
// "held {n}", then "ended {n}" with how many the other side ended.
constexpr std::string_view HOLDER = R"(
import socket, sys, time
port, count, address = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = [socket.create_connection((address, port)) for _ in range(count)]
print("held", count, flush=True)
ended = 0
deadline = time.monotonic() + 10
for s in held:
    s.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        if s.recv(1) == b"":
            ended += 1
    except socket.timeout:
        pass
    except OSError:
        ended += 1
print("ended", ended, flush=True)
)";

// The builder-loop's own port is seen in the socket table by anyone: a connection to it that
// the daemon did not make is counted once, however many times the daemon looks while it is
// held, and the daemon, as root, ends it on both sides; the daemon's own are left alone.
// The builder-loop here listens on the IPv6 wildcard, as a builder-loop may whatever it is
// told: the connections come to it through every address that reaches it, IPv4 and IPv6.
TEST_F(Forwards, ConnectionsToTheBuilderLoopsPortThatTheDaemonDidNotMakeAreCountedAndEnded) {
    auto opened = LoopForwards::open(config, paths);
    ASSERT_TRUE(opened) << opened.error().display();
    // The builder-loop's listener, here this process's own, which never accepts: the
    // connections wait in its queue, as a flood's do in a busy builder-loop's.
    const std::uint16_t loop_port = testing::free_port();
    UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int both = 0;
    ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(loop_port);
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 64), 0);

    struct Case {
        const char* name;
        std::optional<uid_t> uid;  // the holder's user; none for the daemon itself
        std::size_t count;
        std::size_t found;
        const char* address = "127.0.0.1";  // where the holder connects
    };
    std::vector<Case> cases = {{"the daemon itself", std::nullopt, 3, 0},
                               {"another process of the daemon's user", ::geteuid(), 3, 3},
                               {"another process of the daemon's user through ::1", ::geteuid(), 3, 3, "::1"}};
    if (::geteuid() == 0) {
        cases.push_back({"another user", 65534, 5, 5});
        cases.push_back({"another user through 127.0.0.2", 65534, 5, 5, "127.0.0.2"});
        cases.push_back({"another user through ::1", 65534, 5, 5, "::1"});
        cases.push_back({"another user through ::ffff:127.0.0.3", 65534, 5, 5, "::ffff:127.0.0.3"});
    }
    const bool root = ::geteuid() == 0;
    runtime::block_on([](LoopForwards& forwards, std::uint16_t loop_port, const std::vector<Case>& cases,
                         bool root) -> Task<void> {
        EXPECT_TRUE(forwards.serve(::getpid(), loop_port));
        for (const auto& c : cases) {
            std::string record;
            if (!c.uid) {
                // Held by this process for a second, many looks long.
                std::vector<UniqueFd> own;
                for (std::size_t i = 0; i < c.count; ++i) {
                    own.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(loop_port);
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    EXPECT_EQ(::connect(own.back().get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
                }
                co_await runtime::sleep_for(1s);
                int error = 0;
                socklen_t length = sizeof error;
                for (const auto& fd : own) {
                    EXPECT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
                    EXPECT_EQ(error, 0) << c.name;
                }
            } else {
                auto hold = [&c, loop_port] {
                    Command command;
                    command.program = "/usr/bin/python3";
                    command.args = {"-c", std::string(HOLDER), std::to_string(loop_port), std::to_string(c.count),
                                    c.address};
                    if (*c.uid != ::geteuid()) {
                        command.args.insert(command.args.begin(),
                                            {fmt::format("--reuid={}", *c.uid), fmt::format("--regid={}", *c.uid),
                                             "--clear-groups", "/usr/bin/python3"});
                        command.program = "/usr/bin/setpriv";
                    }
                    command.out = Stdio::capture();
                    auto child = spawn_child(command);
                    EXPECT_TRUE(child);
                    if (!child) return std::string();
                    (void)testing::run_task(child->wait());
                    child->drain_output();
                    return child->output();
                };
                record = co_await runtime::spawn_blocking(std::move(hold));
                // The daemon looks again after the holder has gone: nothing more to count.
                co_await runtime::sleep_for(300ms);
            }
            const LoopPortReport report = forwards.take_reports().loop_port;
            EXPECT_EQ(report.found, c.found) << c.name << ": " << record;
            if (c.found != 0) {
                EXPECT_EQ(report.uid, c.uid) << c.name;
                EXPECT_EQ(report.closed, root) << c.name;
                // As root, every one was ended long before the holder's 10 s.
                EXPECT_EQ(record, fmt::format("held {}\nended {}\n", c.count, root ? c.count : 0)) << c.name;
            }
        }
        co_await forwards.close();
    }(*opened, loop_port, cases, root));
}

}  // namespace
}  // namespace morvane::host_core::builder
