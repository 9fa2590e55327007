/*
 * Sets up and runs an sshd for the tunnel tests, with all its files in one temporary directory.
 * start() makes the keys and the authorized_keys file, then lets listen_on() try free ports until
 * one server stays up; the log file is both the sign of readiness and the text shown on failure.
 * tunnel() reads the generated keys and the chosen port, so it is of use only after start().
 */
#include "host_core/support/loopback_sshd.hpp"
#include "host_core/support/exe_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace morvane::host_core::builder::testing {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view SSHD = "/usr/sbin/sshd";
constexpr std::string_view SSH_KEYGEN = "/usr/bin/ssh-keygen";

// The assertions only return from this function; callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well.
void run(std::vector<std::string> argv) {
    Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    auto child = spawn_child(command);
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
    // A free port can be taken by someone else before sshd binds it: then sshd ends, and
    // another port is tried. It is ready once it says it listens.
    for (int attempt = 0; attempt < 5 && !sshd_; ++attempt) ASSERT_NO_FATAL_FAILURE(listen_on(free_port()));
    ASSERT_TRUE(sshd_) << log();
}

void LoopbackSshd::listen_on(std::uint16_t port) {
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
AllowStreamLocalForwarding no
GatewayPorts no
LogLevel VERBOSE
)",
                                                 port, (dir_ / "host_key").string(), (dir_ / "authorized_keys").string()));
    // Truncating gives each attempt an empty log, so a line from an earlier one cannot pass for
    // this server's.
    log_ = UniqueFd(::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Command command;
    command.program = std::string(SSHD);
    command.args = {"-D", "-e", "-f", (dir_ / "sshd_config").string()};
    command.err = Stdio::file(log_);
    auto child = spawn_child(command);
    ASSERT_TRUE(child);
    // The final dot is part of the match: it keeps port 2200 from matching a line about port
    // 22001.
    const std::string listening = fmt::format("Server listening on 127.0.0.1 port {}.", port);
    bool ended = false;
    ASSERT_TRUE(eventually([&] {
        if (log().find(listening) != std::string::npos) return true;
        const auto status = child->try_wait();
        // An error from try_wait counts as ended too, so the wait stops early instead of running
        // out.
        ended = !status || status->has_value();
        return ended;
    })) << log();
    // Returning with sshd_ empty is what makes start() try another port; port_ is set only for a
    // server that listens.
    if (ended) return;
    port_ = port;
    sshd_.emplace(std::move(*child));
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

int LoopbackSshd::drop_sessions() const {
    // 0 stands for no running server. Returning on it matters, as children_of(0) would list
    // processes that have nothing to do with sshd.
    const pid_t server = sshd_ ? sshd_->pid().value_or(0) : 0;
    int dropped = 0;
    if (server == 0) return 0;
    for (const pid_t session : test::children_of(server)) {
        // A session that has already gone makes kill fail and is not counted.
        if (::kill(session, SIGKILL) == 0) ++dropped;
    }
    return dropped;
}

}  // namespace morvane::host_core::builder::testing
