// The tunnel against a real OpenSSH server on the loopback interface, started and
// stopped by the test with its own host key, configuration and authorised client key.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_core/builder/state.hpp"
#include "host_core/builder/tunnel.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view SSHD = "/usr/sbin/sshd";
constexpr std::string_view SSH_KEYGEN = "/usr/bin/ssh-keygen";

void run(std::vector<std::string> argv) {
    Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    auto child = Child::spawn(command);
    ASSERT_TRUE(child) << argv.front();
    const auto status = testing::run_task(child->wait());
    ASSERT_TRUE(status && status->success()) << argv.front();
}

class LoopbackSshd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(SSHD)) << "openssh-server is needed (scripts/packages/builder.txt)";
        for (const char* name : {"host_key", "other_host_key", "client_key"}) {
            run({std::string(SSH_KEYGEN), "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (dir / name).string()});
        }
        fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
        // As root, sshd needs its privilege-separation directory.
        if (::geteuid() == 0) fs::create_directories("/run/sshd");
        port = testing::free_port();
        testing::write_file(dir / "sshd_config", fmt::format(R"(Port {}
ListenAddress 127.0.0.1
AddressFamily inet
HostKey {}
AuthorizedKeysFile {}
PidFile none
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
GatewayPorts no
LogLevel VERBOSE
)",
                                                             port, (dir / "host_key").string(),
                                                             (dir / "authorized_keys").string()));
        log = UniqueFd(::open((dir / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        Command command;
        command.program = std::string(SSHD);
        command.args = {"-D", "-e", "-f", (dir / "sshd_config").string()};
        command.err = Stdio::file(log);
        auto child = Child::spawn(command);
        ASSERT_TRUE(child);
        sshd.emplace(std::move(*child));
        ASSERT_TRUE(testing::eventually([&] { return testing::accepts(port); })) << testing::read_file(dir / "sshd.log");

        config.port = builder_server.port();
        config.auth_port = testing::free_port();
        const passwd* me = ::getpwuid(::geteuid());
        ASSERT_NE(me, nullptr);
        tunnel = HomeBuilderTunnel{
            .ssh_host = "127.0.0.1",
            .ssh_port = port,
            .user = me->pw_name,
            .client_key = testing::read_file(dir / "client_key"),
            .host_public_key = testing::read_file(dir / "host_key.pub"),
            .auth_target = fmt::format("127.0.0.1:{}", auth_server.port()),
            .repo_token = std::nullopt,
        };
    }

    std::string tunnel_log() const { return testing::read_file(paths.log("tunnel")); }

    Result<Child> start(std::uint16_t slot) { return spawn_tunnel_process(config, paths, env, tunnel, slot); }

    TempDir dir;
    std::uint16_t port = 0;
    UniqueFd log;
    std::optional<Child> sshd;  // killed when the test ends
    testing::EchoServer builder_server{[](const std::string& request) { return "builder-loop got " + request; }};
    testing::EchoServer auth_server{[](const std::string& request) { return "authz got " + request; }};
    TempDir work;
    BuilderPaths paths{work.path()};
    ChildEnv env{tool_path(), paths.git_config()};
    BuilderConfig config;
    HomeBuilderTunnel tunnel;
};

TEST_F(LoopbackSshd, TheTunnelForwardsBytesBothWays) {
    auto child = start(0);
    ASSERT_TRUE(child) << child.error().display();
    std::optional<TunnelProcess> running{TunnelProcess{std::move(*child), tunnel, steady_clock()->now(), 0}};
    const std::uint16_t published = *home_builder_port(0);

    // The tunnel server's slot port leads to the builder-loop's port ...
    std::optional<std::string> answer;
    ASSERT_TRUE(testing::eventually(
        [&] {
            answer = testing::exchange(published, "GET /queue", 2s);
            return answer && !answer->empty();
        },
        20s))
        << tunnel_log() << testing::read_file(dir / "sshd.log");
    EXPECT_EQ(*answer, "builder-loop got GET /queue");
    // ... and the local forward leads to the authorization target.
    EXPECT_EQ(testing::exchange(config.auth_port, "check"), "authz got check");

    auto status = running->child.try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value());  // still connected
    testing::run_task_void(stop_tunnel(running));
    EXPECT_FALSE(running.has_value());
    EXPECT_TRUE(testing::eventually([&] { return !testing::accepts(published); }));
}

TEST_F(LoopbackSshd, AWrongHostKeyIsRefused) {
    tunnel.host_public_key = testing::read_file(dir / "other_host_key.pub");
    auto child = start(1);
    ASSERT_TRUE(child) << child.error().display();
    const auto status = testing::run_task(child->wait());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->success());
    EXPECT_NE(tunnel_log().find("Host key verification failed"), std::string::npos) << tunnel_log();
    EXPECT_FALSE(testing::accepts(*home_builder_port(1)));
}

TEST_F(LoopbackSshd, ATakenSlotPortEndsTheTunnelAndMovesToTheNextSlot) {
    LogCapture logs;
    testing::ManualClock clock;
    // Something else holds slot 2's port on the tunnel server.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*home_builder_port(2));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    Inner inner;
    inner.next_slot = 2;
    auto child = start(inner.next_slot);
    ASSERT_TRUE(child) << child.error().display();
    inner.tunnel = TunnelProcess{std::move(*child), tunnel, clock.now(), 2};
    clock.advance(3s);
    ASSERT_TRUE(testing::eventually(
        [&] {
            reap_tunnel(inner, clock);
            return !inner.tunnel.has_value();
        },
        20s))
        << tunnel_log();
    EXPECT_EQ(inner.next_slot, 3);
    EXPECT_NE(tunnel_log().find("remote port forwarding failed"), std::string::npos) << tunnel_log();
    EXPECT_EQ(logs.named("builder tunnel could not hold its slot; trying the next").size(), 1u);
    ::close(holder);
}

}  // namespace
}  // namespace morvane::host_core::builder
