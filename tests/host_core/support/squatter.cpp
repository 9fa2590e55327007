#include "host_core/support/squatter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace morvane::host_core::builder::testing {
namespace {

constexpr uid_t NOBODY = 65534;

// Prints "listening" ("waiting" first while it waits for the port to come free), then
// one "connection" line per accepted connection followed by what that connection sent
// within a second.
constexpr std::string_view LISTENER = R"(
import socket, sys, time
family = socket.AF_INET6 if ":" in sys.argv[2] else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if sys.argv[3] == "wait":
    print("waiting", flush=True)
    end = time.monotonic() + 20
    while True:
        try:
            s.bind((sys.argv[2], int(sys.argv[1])))
            break
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.001)
else:
    s.bind((sys.argv[2], int(sys.argv[1])))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    print("connection", flush=True)
    c.settimeout(1)
    try:
        sys.stdout.write(c.recv(65536).decode("latin-1"))
    except OSError:
        pass
    sys.stdout.flush()
    c.close()
)";

}  // namespace

void Squatter::start(std::uint16_t port, std::string address) {
    ASSERT_NO_FATAL_FAILURE(launch(port, std::move(address), false));
    ASSERT_TRUE(eventually([&] { return listening(); }));
}

void Squatter::lie_in_wait(std::uint16_t port) {
    ASSERT_NO_FATAL_FAILURE(launch(port, "127.0.0.1", true));
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "received").starts_with("waiting\n"); }));
}

bool Squatter::listening() const { return read_file(dir_ / "received").find("listening\n") != std::string::npos; }

void Squatter::launch(std::uint16_t port, std::string address, bool wait) {
    log_ = UniqueFd(::open((dir_ / "received").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(log_);
    Command command;
    command.args = {"/usr/bin/python3", "-c", std::string(LISTENER), std::to_string(port), std::move(address),
                    wait ? "wait" : "now"};
    if (::geteuid() == 0) {
        command.program = "/usr/bin/setpriv";
        command.args.insert(command.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        command.program = "/usr/bin/python3";
        command.args.erase(command.args.begin());
    }
    command.out = Stdio::file(log_);
    command.err = Stdio::inherit();
    auto child = Child::spawn(command);
    ASSERT_TRUE(child);
    process_.emplace(std::move(*child));
}

uid_t Squatter::uid() const { return ::geteuid() == 0 ? NOBODY : ::geteuid(); }

std::size_t Squatter::connections() const {
    const std::string text = read_file(dir_ / "received");
    std::size_t count = 0;
    for (std::size_t at = text.find("connection\n"); at != std::string::npos; at = text.find("connection\n", at + 1)) {
        ++count;
    }
    return count;
}

std::string Squatter::received() const { return read_file(dir_ / "received"); }

}  // namespace morvane::host_core::builder::testing
