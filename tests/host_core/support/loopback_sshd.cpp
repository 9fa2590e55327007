#include "host_core/support/loopback_sshd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace morvane::host_core::builder::testing {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view SSHD = "/usr/sbin/sshd";
constexpr std::string_view SSH_KEYGEN = "/usr/bin/ssh-keygen";

void run(std::vector<std::string> argv) {
    Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    auto child = Child::spawn(command);
    ASSERT_TRUE(child) << argv.front();
    const auto status = run_task(child->wait());
    ASSERT_TRUE(status && status->success()) << argv.front();
}

}  // namespace

void LoopbackSshd::start() {
    ASSERT_TRUE(fs::exists(SSHD)) << "openssh-server is needed (scripts/packages/builder.txt)";
    for (const char* name : {"host_key", "other_host_key", "client_key"}) {
        ASSERT_NO_FATAL_FAILURE(
            run({std::string(SSH_KEYGEN), "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (dir_ / name).string()}));
    }
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    // As root, sshd needs its privilege-separation directory.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    port_ = free_port();
    write_file(dir_ / "sshd_config", fmt::format(R"(Port {}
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
                                                 port_, (dir_ / "host_key").string(), (dir_ / "authorized_keys").string()));
    log_ = UniqueFd(::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Command command;
    command.program = std::string(SSHD);
    command.args = {"-D", "-e", "-f", (dir_ / "sshd_config").string()};
    command.err = Stdio::file(log_);
    auto child = Child::spawn(command);
    ASSERT_TRUE(child);
    sshd_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([&] { return accepts(port_); })) << log();
}

HomeBuilderTunnel LoopbackSshd::tunnel(std::string auth_target) const {
    const passwd* me = ::getpwuid(::geteuid());
    return HomeBuilderTunnel{
        .ssh_host = "127.0.0.1",
        .ssh_port = port_,
        .user = me != nullptr ? me->pw_name : "",
        .client_key = read_file(dir_ / "client_key"),
        .host_public_key = read_file(dir_ / "host_key.pub"),
        .auth_target = std::move(auth_target),
        .repo_token = std::nullopt,
    };
}

std::string LoopbackSshd::other_host_key() const { return read_file(dir_ / "other_host_key.pub"); }

std::string LoopbackSshd::log() const { return read_file(dir_ / "sshd.log"); }

}  // namespace morvane::host_core::builder::testing
