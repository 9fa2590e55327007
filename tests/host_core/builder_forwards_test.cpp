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

#include "host_core/builder/forwards.hpp"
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
// connection and keeps it open until the other side closes it.
class FakeSshForward {
public:
    explicit FakeSshForward(const fs::path& path) : listener_(unix_listener(path)) {
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd ready{listener_.get(), POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) continue;
                UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                char buffer[4096];
                const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
                if (n <= 0) continue;
                const std::string answer = "authz got " + std::string(buffer, static_cast<std::size_t>(n));
                (void)!::write(connection.get(), answer.data(), answer.size());
                // Held until the forward lets go of it.
                pollfd closed{connection.get(), POLLIN, 0};
                while (!stopping_ && ::poll(&closed, 1, 50) == 0) {
                }
            }
        });
    }
    ~FakeSshForward() {
        stopping_ = true;
        thread_.join();
    }

private:
    UniqueFd listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A connection to 127.0.0.1:`port` that sends `request` and reads the first answer; then
// tells whether the other side closes it within `limit`.
struct Conversation {
    std::string answer;
    bool closed = false;
};
Conversation converse(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit,
                      const std::function<void()>& after_answer = {}) {
    Conversation out;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return out;
    (void)!::write(fd.get(), request.data(), request.size());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd.get(), POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.answer.append(buffer, static_cast<std::size_t>(n));
        if (!answered && after_answer) after_answer();
        answered = true;
    }
    return out;
}

class Forwards : public ::testing::Test {
protected:
    void SetUp() override {
        config.port = testing::free_port();
        config.auth_port = testing::free_port();
        Command sleeper;
        sleeper.program = "/bin/sleep";
        sleeper.args = {"300"};
        auto child = Child::spawn(sleeper);
        ASSERT_TRUE(child);
        builder.emplace(std::move(*child));
    }

    TempDir work;
    BuilderPaths paths{work / "work"};
    BuilderConfig config;
    std::optional<Child> builder;  // stands in for the builder-loop's process
};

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.auth_port = testing::free_port();
        testing::Squatter squatter;
        if (c.listening) {
            ASSERT_NO_FATAL_FAILURE(squatter.start(config.auth_port, c.address, c.v6_only));
        } else {
            ASSERT_NO_FATAL_FAILURE(squatter.bind_only(config.auth_port, c.address));
        }
        auto forwards = LoopForwards::open(config, paths);
        if (c.refused) {
            ASSERT_FALSE(forwards);
            EXPECT_EQ(forwards.error().display(),
                      fmt::format("port {} is held by another process (uid {})", config.auth_port, squatter.uid()));
        } else {
            ASSERT_TRUE(forwards) << forwards.error().display();
            EXPECT_TRUE(testing::accepts(config.auth_port));
        }
    }
}

TEST_F(Forwards, TheAuthPortLeadsOnlyToSshsSocketAndEndsWithTheBuilderLoop) {
    auto opened = LoopForwards::open(config, paths);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(fs::status(paths.tunnel_dir()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    runtime::block_on([](LoopForwards& forwards, Child& builder, const BuilderPaths& paths,
                         std::uint16_t port) -> Task<void> {
        EXPECT_TRUE(forwards.serve(*builder.pid()));
        // No ssh yet: the query is closed unanswered.
        auto unanswered = [port] { return converse(port, "check", 5s); };
        auto before = co_await runtime::spawn_blocking(std::move(unanswered));
        EXPECT_EQ(before.answer, "");
        EXPECT_TRUE(before.closed);

        // ssh's forward is there: the query is answered through it, and ends when the
        // builder-loop does.
        auto ssh = std::make_shared<FakeSshForward>(paths.tunnel_dir() / AUTH_SOCKET);
        auto answered = [port, &builder] {
            return converse(port, "check", 5s, [&builder] { (void)builder.kill(SIGKILL); });
        };
        const auto during = co_await runtime::spawn_blocking(std::move(answered));
        EXPECT_EQ(during.answer, "authz got check");
        EXPECT_TRUE(during.closed) << "the connection outlived the builder-loop";

        // Ended: new queries are closed unanswered, while the port stays the daemon's.
        auto after_end = [port] { return converse(port, "again", 5s); };
        const auto after = co_await runtime::spawn_blocking(std::move(after_end));
        EXPECT_EQ(after.answer, "");
        EXPECT_TRUE(after.closed);
        auto try_port = [port] {
            testing::Squatter late;
            return late.try_to_listen(port, "127.0.0.1");
        };
        EXPECT_FALSE(co_await runtime::spawn_blocking(try_port));

        co_await forwards.close();
        EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(try_port))) << "let go once closed";
    }(*opened, *builder, paths, config.auth_port));
}

TEST_F(Forwards, ABuilderPortConnectionThatAnotherProcessAcceptedCarriesNothing) {
    // This process listens on the builder port, so the port is the "builder-loop's", but
    // another user's process shares the listening socket and accepts what comes.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    TempDir record;
    UniqueFd log(::open((record / "received").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Command acceptor;
    acceptor.args = {"/usr/bin/python3", "-c", R"(
import socket, sys
s = socket.socket(fileno=0)
while True:
    c, _ = s.accept()
    print("connection", flush=True)
    c.settimeout(2)
    try:
        print("received", len(c.recv(65536)), flush=True)
    except OSError:
        print("received 0", flush=True)
    c.close()
)"};
    if (::geteuid() == 0) {
        acceptor.program = "/usr/bin/setpriv";
        acceptor.args.insert(acceptor.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        acceptor.program = "/usr/bin/python3";
        acceptor.args.erase(acceptor.args.begin());
    }
    acceptor.in = Stdio::file(listener);
    acceptor.out = Stdio::file(log);
    auto other = Child::spawn(acceptor);
    ASSERT_TRUE(other);

    auto opened = LoopForwards::open(config, paths);
    ASSERT_TRUE(opened) << opened.error().display();
    testing::LogCapture logs;
    const std::string answer = runtime::block_on([](LoopForwards& forwards, const BuilderPaths& paths) -> Task<std::string> {
        EXPECT_TRUE(forwards.serve(::getpid()));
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
    }(*opened, paths));
    EXPECT_EQ(answer, "");
    ASSERT_TRUE(testing::eventually([&] { return testing::read_file(record / "received").find("received") != std::string::npos; }))
        << testing::read_file(record / "received");
    EXPECT_EQ(testing::read_file(record / "received"), "connection\nreceived 0\n");
    const auto refused = logs.named("home builder request not passed on");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["error"],
              fmt::format("a connection to port {} was accepted by another process than the builder-loop", config.port));
}

}  // namespace
}  // namespace morvane::host_core::builder
