/*
 * Runs small Python programs that take ports, accept connections or open many of them, as a
 * different user when the test is root. Each start opens a record file, hands it to the program as
 * standard output and keeps the child process; the query methods then read that file again on each
 * call and parse its lines, so the words printed by the scripts and those searched for in C++ must
 * agree. Squatter waits until its program reports the state asked for, while the other classes
 * return once the process is spawned, so their callers have to poll.
 */
#include "host_core/support/squatter.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace morvane::host_core::builder::testing {
namespace {

// The same number is written out in the setpriv arguments of as_other_user(); the two must change
// together, or uid() would report a user the programs do not run as.
constexpr uid_t NOBODY = 65534;

// Prints "listening" ("waiting" first while it waits for the port to come free), then
// one "connection" line per accepted connection followed by what that connection sent
// within a second. An IPv6 socket takes IPv4 connections too unless told "v6only". Told
// "bound", it binds, prints "bound" and waits without listening.
constexpr std::string_view LISTENER = R"(
import socket, sys, time
family = socket.AF_INET6 if ":" in sys.argv[2] else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if sys.argv[4] == "v6only" else 0)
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
if sys.argv[3] == "bound":
    print("bound", flush=True)
    while True:
        time.sleep(60)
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

constexpr std::string_view POLLER = R"(
import select, socket, sys, time
end = time.monotonic() + float(sys.argv[1])
hold = float(sys.argv[2])
rest = float(sys.argv[3])
ports = [int(p) for p in sys.argv[4:]]
resting = {}
addresses = [("127.0.0.1", socket.AF_INET), ("0.0.0.0", socket.AF_INET), ("::", socket.AF_INET6)]
answer = b"HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\napproved"
held = {}
def say(*words):
    print(*words, flush=True)
while time.monotonic() < end:
    now = time.monotonic()
    for port in ports:
        if port in held:
            s, since = held[port]
            if select.select([s], [], [], 0)[0]:
                c, _ = s.accept()
                say("connection", port)
                c.settimeout(0.5)
                try:
                    data = c.recv(65536)
                except OSError:
                    data = b""
                say("received", port, len(data))
                try:
                    c.sendall(answer)
                except OSError:
                    pass
                c.close()
            if now - since > hold:
                s.close()
                del held[port]
                resting[port] = now + rest
                say("released", port)
            continue
        if resting.get(port, 0) > now:
            continue
        for address, family in addresses:
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind((address, port))
                s.listen(16)
            except OSError:
                s.close()
                continue
            held[port] = (s, now)
            say("bound", port, address)
            break
    time.sleep(0.001)
)";

// Accepts from the listening socket it was given as its standard input.
constexpr std::string_view ACCEPTOR = R"(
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
)";

// Keeps up to `count` connections open at once and replaces those the server closes. A failed
// connect ends the refilling for that round, so the loop goes on to poll for 20 ms at most before
// it tries again. "opened" is a running total, printed about twice a second and once more before
// "done", while "received" is printed per read. An empty request leaves the connections silent.
constexpr std::string_view FLOOD = R"(
import select, socket, sys, time
port, count, seconds, request = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4].encode()
address = sys.argv[5]
end = time.monotonic() + seconds
poller = select.poll()
held = {}
opened = 0
def say(*words):
    print(*words, flush=True)
def connect():
    global opened
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(1)
    try:
        s.connect((address, port))
        if request:
            s.sendall(request)
    except OSError:
        s.close()
        return False
    s.setblocking(False)
    held[s.fileno()] = s
    poller.register(s.fileno(), select.POLLIN)
    opened += 1
    return True
next_report = time.monotonic()
while time.monotonic() < end:
    while len(held) < count and time.monotonic() < end and connect():
        pass
    for fd, _ in poller.poll(20):
        s = held[fd]
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data:
            say("received", len(data))
            continue
        poller.unregister(fd)
        del held[fd]
        s.close()
    if time.monotonic() >= next_report:
        say("opened", opened)
        next_report += 0.5
say("opened", opened)
say("done")
)";

// Starts a connection without blocking and closes the socket at once, so it does not wait for the
// handshake to end. The random 127.x.y.z source addresses each have their own range of local
// ports, which keeps the loop from using up those of a single address. "made" counts rounds, those
// whose bind failed included.
constexpr std::string_view CONNECT_CLOSE = R"(
import random, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
made = 0
next_report = time.monotonic()
while time.monotonic() < end:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.bind(("127.%d.%d.%d" % (random.randrange(256), random.randrange(256), random.randrange(1, 255)), 0))
        s.connect_ex(("127.0.0.1", port))
    except OSError:
        pass
    s.close()
    made += 1
    if time.monotonic() >= next_report:
        print("made", made, flush=True)
        next_report += 1
print("made", made, flush=True)
print("done", flush=True)
)";

// Runs `args` (a python3 program and its arguments) as the other user.
Command as_other_user(std::vector<std::string> args) {
    // `args` begins with the program itself. As root it stays in place behind setpriv's options,
    // giving "setpriv --reuid=65534 ... /usr/bin/python3 -c ..."; otherwise it moves into
    // `program`, and the command runs as the test's own user.
    Command command;
    command.args = std::move(args);
    if (::geteuid() == 0) {
        command.program = "/usr/bin/setpriv";
        // Changing the user id alone would leave root's supplementary groups in place, hence
        // --clear-groups.
        command.args.insert(command.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        command.program = command.args.front();
        command.args.erase(command.args.begin());
    }
    return command;
}

}  // namespace

void PollingSquatter::start(const std::vector<std::uint16_t>& ports, double seconds, double hold, double rest) {
    // The test opens the record and the program inherits the descriptor, so the other user needs
    // no right to write in the directory.
    log_ = UniqueFd(::open((dir_ / "record").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(log_);
    // to_string writes six decimals, so 0.5 arrives as "0.500000" and anything under half a
    // microsecond as zero.
    std::vector<std::string> args{"/usr/bin/python3", "-c", std::string(POLLER), std::to_string(seconds),
                                  std::to_string(hold), std::to_string(rest)};
    for (const auto port : ports) args.push_back(std::to_string(port));
    Command command = as_other_user(std::move(args));
    command.out = Stdio::file(log_);
    auto child = spawn_child(command);
    ASSERT_TRUE(child);
    process_.emplace(std::move(*child));
}

std::string PollingSquatter::record() const { return read_file(dir_ / "record"); }

// Lines have the form "event port rest". With "received 8080 12" and "received 8080 5" in the
// record, port 8080 gives 17 when summing bytes and 2 when counting lines.
std::size_t PollingSquatter::count(std::string_view event, std::uint16_t port, bool sum_bytes) const {
    std::istringstream lines(record());
    std::size_t total = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        // Starting at 0 means that a line without a port, on which the extraction fails, does not
        // match a real port.
        std::uint16_t at = 0;
        std::size_t bytes = 0;
        words >> word >> at;
        if (word != event || at != port) continue;
        // A line whose third word is not a number adds nothing to the sum.
        if (sum_bytes && (words >> bytes)) total += bytes;
        if (!sum_bytes) ++total;
    }
    return total;
}

std::size_t PollingSquatter::bound(std::uint16_t port) const { return count("bound", port, false); }
std::size_t PollingSquatter::connections(std::uint16_t port) const { return count("connection", port, false); }
std::size_t PollingSquatter::bytes_received(std::uint16_t port) const { return count("received", port, true); }

// On return the port is taken and connections are being queued, so a test may go straight on to
// the code that finds it occupied.
void Squatter::start(std::uint16_t port, std::string address, bool v6_only) {
    ASSERT_NO_FATAL_FAILURE(launch(port, std::move(address), Mode::Now, v6_only));
    ASSERT_TRUE(eventually([&] { return listening(); }));
}

// Unlike start(), a refused bind is a valid result here: the Python program then ends with an
// exception, and that exit is what tells failure from a slow start.
bool Squatter::try_to_listen(std::uint16_t port, std::string address, bool v6_only) {
    launch(port, std::move(address), Mode::Now, v6_only);
    bool ended = false;
    EXPECT_TRUE(eventually([&] {
        const auto status = process_->try_wait();
        // An error from try_wait is treated as an exit, so the wait cannot go on for a process
        // whose state is unknown.
        ended = !status || status->has_value();
        return ended || listening();
    }));
    // A program that printed "listening" and then ended no longer holds the port, so it does not
    // count as listening.
    return !ended && listening();
}

// The port is occupied but connections to it are refused, since the socket never listens. "bound"
// is the first line in this mode, so a prefix check is enough.
void Squatter::bind_only(std::uint16_t port, std::string address) {
    ASSERT_NO_FATAL_FAILURE(launch(port, std::move(address), Mode::Bound, false));
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "received").starts_with("bound\n"); }));
}

// "waiting" is printed before the first bind attempt, so on return the program is about to try or
// already trying. It retries every millisecond for some 20 seconds; listening() turns true once it
// has won the port.
void Squatter::lie_in_wait(std::uint16_t port) {
    ASSERT_NO_FATAL_FAILURE(launch(port, "127.0.0.1", Mode::Wait, false));
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "received").starts_with("waiting\n"); }));
}

// Searched anywhere in the text, as "waiting" comes before it when the program lay in wait.
bool Squatter::listening() const { return read_file(dir_ / "received").find("listening\n") != std::string::npos; }

void Squatter::launch(std::uint16_t port, std::string address, Mode mode, bool v6_only) {
    // Truncating matters when the object is launched again: a "listening" left from the previous
    // run would end the new wait too early.
    log_ = UniqueFd(::open((dir_ / "received").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(log_);
    // LISTENER reads these by position: port, address, mode, then the IPv6 choice. A dual-stack
    // bind_only on port 8443 passes "8443 :: bound dual". The last one has no effect on an IPv4
    // address.
    Command command = as_other_user({"/usr/bin/python3", "-c", std::string(LISTENER), std::to_string(port),
                                     std::move(address),
                                     mode == Mode::Wait    ? "wait"
                                     : mode == Mode::Bound ? "bound"
                                                           : "now",
                                     v6_only ? "v6only" : "dual"});
    command.out = Stdio::file(log_);
    // A bind that fails is an outcome here, not noise.
    command.err = Stdio::null();
    auto child = spawn_child(command);
    ASSERT_TRUE(child);
    process_.emplace(std::move(*child));
}

// Mirrors the choice in as_other_user(): only root can switch users, so otherwise the port's owner
// is the test's own user.
uid_t Squatter::uid() const { return ::geteuid() == 0 ? NOBODY : ::geteuid(); }

std::size_t Squatter::connections() const {
    const std::string text = read_file(dir_ / "received");
    std::size_t count = 0;
    for (std::size_t at = text.find("connection\n"); at != std::string::npos; at = text.find("connection\n", at + 1)) {
        ++count;
    }
    return count;
}

// The whole record, with the program's own lines such as "listening" and "connection" among the
// bytes that clients sent.
std::string Squatter::received() const { return read_file(dir_ / "received"); }

void ForeignAcceptor::start(std::uint16_t port) {
    // The test process creates the socket and another process accepts from it, so under root the
    // socket's creator and the process answering on it are different users.
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the program does, so early connections wait in the backlog. This
    // process keeps its own descriptor too, and the port stays open even if the program ends.
    ASSERT_EQ(::listen(listener_.get(), 16), 0);
    log_ = UniqueFd(::open((dir_ / "record").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(log_);
    Command command = as_other_user({"/usr/bin/python3", "-c", std::string(ACCEPTOR)});
    // ACCEPTOR builds its socket from descriptor 0, so the listener has to be its standard input.
    command.in = Stdio::file(listener_);
    command.out = Stdio::file(log_);
    auto child = spawn_child(command);
    ASSERT_TRUE(child);
    process_.emplace(std::move(*child));
}

// Counts "received" lines rather than "connection" lines, as the former come only after the data
// was read or the two-second wait ran out. With "connection", "received 5", "connection" in the
// record, saw(1) holds and saw(2) does not yet.
bool ForeignAcceptor::saw(std::size_t connections) const {
    const std::string text = record();
    std::size_t received = 0;
    for (auto at = text.find("received "); at != std::string::npos; at = text.find("received ", at + 1)) ++received;
    return received >= connections;
}

std::string ForeignAcceptor::record() const { return read_file(dir_ / "record"); }

// Returns as soon as the program is spawned, when perhaps no connection is open; opened() shows
// the progress. A ':' in the address makes the program use IPv6.
void ConnectionFlood::start(std::uint16_t port, std::size_t count, double seconds, std::string_view request,
                            std::string address) {
    log_ = UniqueFd(::open((dir_ / "record").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(log_);
    Command command = as_other_user({"/usr/bin/python3", "-c", std::string(FLOOD), std::to_string(port),
                                     std::to_string(count), std::to_string(seconds), std::string(request),
                                     std::move(address)});
    command.out = Stdio::file(log_);
    auto child = spawn_child(command);
    ASSERT_TRUE(child);
    process_.emplace(std::move(*child));
}

// The program prints a running total, so the last line counts and the lines are not added up:
// "opened 40" then "opened 64" gives 64. Before the first report it is 0.
std::size_t ConnectionFlood::opened() const {
    std::istringstream lines(record());
    std::size_t last = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("opened ")) last = std::stoul(line.substr(7));
    }
    return last;
}

std::size_t ConnectionFlood::bytes_received() const {
    std::istringstream lines(record());
    std::size_t total = 0;
    for (std::string line; std::getline(lines, line);) {
        // These lines give the bytes of one read each and are therefore summed, unlike those in
        // opened(); 9 is the length of "received ".
        if (line.starts_with("received ")) total += std::stoul(line.substr(9));
    }
    return total;
}

// "done" is the program's last line, so the totals no longer change once this is true.
bool ConnectionFlood::finished() const { return record().find("done\n") != std::string::npos; }

std::string ConnectionFlood::record() const { return read_file(dir_ / "record"); }

// Process i writes to record-i, and finished() and made() rely on that pairing. The numbering
// begins at 0 on each call, so an object is meant to be started once.
void ConnectCloseFlood::start(std::uint16_t port, std::size_t processes, double seconds) {
    for (std::size_t i = 0; i < processes; ++i) {
        // A record per process keeps the running totals apart; in one shared file made() could not
        // tell whose total a line holds.
        logs_.emplace_back(
            ::open((dir_ / fmt::format("record-{}", i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(logs_.back());
        Command command = as_other_user({"/usr/bin/python3", "-c", std::string(CONNECT_CLOSE), std::to_string(port),
                                         std::to_string(seconds)});
        command.out = Stdio::file(logs_.back());
        auto child = spawn_child(command);
        ASSERT_TRUE(child);
        processes_.push_back(std::move(*child));
    }
}

// True as well when no process was started, so it says something only after start() has succeeded.
bool ConnectCloseFlood::finished() const {
    for (std::size_t i = 0; i < processes_.size(); ++i) {
        if (read_file(dir_ / fmt::format("record-{}", i)).find("done\n") == std::string::npos) return false;
    }
    return true;
}

// Takes each process's last running total and adds those up: one ending at 300 and another
// printing 450 and then 500 give 800. While the programs run, the result lags by up to about a
// second, their reporting interval.
std::size_t ConnectCloseFlood::made() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < processes_.size(); ++i) {
        std::istringstream lines(read_file(dir_ / fmt::format("record-{}", i)));
        std::size_t last = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("made ")) last = std::stoul(line.substr(5));
        }
        total += last;
    }
    return total;
}

}  // namespace morvane::host_core::builder::testing
