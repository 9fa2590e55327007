#include "host_core/builder/link/forwards.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <set>
#include <thread>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host_core/builder/link/connection_ends.hpp"
#include "host_core/builder/link/port_holder.hpp"
#include "host_core/builder/link/socket_table.hpp"
#include "host_core/builder/link/tunnel_watch.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/descriptor_table.hpp"
#include "host_core/os_error.hpp"
#include "log_init/log.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// How often the builder-loop's own port is looked at for connections the daemon did not
// make: while none are found, and while some are.
constexpr std::chrono::milliseconds LOOP_PORT_LOOK{100};
constexpr std::chrono::milliseconds LOOP_PORT_LOOK_FLOODED{5};
// A pause after a failed accept (out of descriptors and the like) before the next.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
// Connections taken at most at one wakeup of an accept loop: the whole of a full queue.
constexpr std::size_t ACCEPT_BATCH = SOMAXCONN;
// Sweeps of each held port that run side by side, each on a thread of its own when the
// runtime has them: together they take connections off the queue faster than local
// processes can put them on, so that the builder-loop's own are never turned away by a
// full queue, and a flood costs the daemon no descriptor for longer than one sweep.
std::size_t port_sweeps() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

std::string held_by(std::uint16_t port, uid_t uid) {
    return *port_holder_problem(PortHolder{PortHolder::Kind::Other, uid, {}}, port);
}

// A Unix socket path inside the open directory `dir`, short whatever the directory's own
// path is.
std::string in_dir(int dir, std::string_view name) { return fmt::format("/proc/self/fd/{}/{}", dir, name); }

// Another user's socket on `port` that a connection to 127.0.0.1 could meet: a listener, or
// a socket merely bound there (which could not listen beside ours, but could still be
// connected from the port). Absent when there is none.
Result<std::optional<uid_t>> foreign_socket(std::uint16_t port, std::uint64_t own_inode) {
    const auto sockets = tcp_sockets(port, ANY_STATE & ~(1u << TCP_TIME_WAIT));
    if (!sockets) return std::unexpected(schema_error::context_error(sockets.error(), "read the socket table"));
    std::optional<uid_t> foreign;
    for (const TcpSocket& socket : *sockets) {
        if (socket.inode == own_inode || socket.uid == ::geteuid() || !takes_loopback(socket)) continue;
        // A listener is the one to name.
        if (!foreign || socket.state == TCP_LISTEN) foreign = socket.uid;
    }
    return foreign;
}

// Listens on 127.0.0.1:`port` for the builder-loop's whole life: the auth port, and the
// builder port, which nobody but the daemon holds while the builder-loop has a port of its own.
Result<UniqueFd> listen_on_held_port(std::uint16_t port) {
    const auto failed = [port](std::error_code ec) {
        return std::unexpected(schema_error::context_error(ec, fmt::format("listen on 127.0.0.1:{}", port)));
    };
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return failed(last_error());
    // Lets the port be taken again while connections of an earlier listener wait out
    // TIME_WAIT. It lets nobody share a listening socket's port: a socket bound between
    // bind and listen cannot listen itself, and the check below refuses the port for it.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed(last_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        const std::error_code ec = last_error();
        if (ec == std::errc::address_in_use) {
            if (const auto foreign = foreign_socket(port, 0); foreign && *foreign) {
                return schema_error::fail(held_by(port, **foreign));
            }
        }
        return failed(ec);
    }
    struct stat own {};
    if (::fstat(fd.get(), &own) != 0) return failed(last_error());
    const auto foreign = foreign_socket(port, own.st_ino);
    if (!foreign) return std::unexpected(foreign.error());
    if (*foreign) return schema_error::fail(held_by(port, **foreign));
    return fd;
}

Result<UniqueFd> listen_on_builder_socket(int dir, const fs::path& shown) {
    const auto failed = [&shown](std::error_code ec) {
        return std::unexpected(schema_error::context_error(ec, fmt::format("listen on {}", path_text(shown))));
    };
    if (::unlinkat(dir, std::string(BUILDER_SOCKET).c_str(), 0) != 0 && errno != ENOENT) return failed(last_error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return failed(last_error());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = in_dir(dir, BUILDER_SOCKET);
    std::copy(path.begin(), path.end(), address.sun_path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return failed(last_error());
    }
    return fd;
}

}  // namespace

// What the forwards' tasks share. Everything runs on one strand: the two accept loops, the
// watch on the builder-loop and every connection.
struct LoopForwards::Shared {
    // The two ways connections are passed on, each with its own bound.
    enum class Way { Auth, Builder };

    // One connection passed on: its loopback end (from the builder-loop, or to it) and its
    // tunnel end (the Unix socket to ssh, or from it).
    struct Link {
        Link(const asio::any_io_executor& strand, Way way) : loopback(strand), tunnel(strand), way(way) {}
        void close() {
            boost::system::error_code ignored;
            loopback.close(ignored);
            tunnel.close(ignored);
        }
        tcp::socket loopback;
        unix_stream::socket tunnel;
        const Way way;
    };

    // A port the daemon holds on 127.0.0.1 and sweeps: the auth port passes on the
    // builder-loop's own connections, the builder port none.
    struct Held {
        UniqueFd fd;  // the listener; each sweep accepts through a copy of its own
        std::uint16_t port = 0;
        bool passes_queries = false;
        std::shared_ptr<AuthForwardTally> tally;
        std::vector<std::shared_ptr<tcp::acceptor>> sweeps;  // set when served, then unchanged
    };

    Shared(asio::any_io_executor strand, UniqueFd dir, pid_t builder, std::uint16_t loop_port)
        : strand(strand), builder_side(strand), loop(strand), dir(std::move(dir)), builder(builder),
          loop_port(loop_port) {}

    std::list<std::shared_ptr<Link>>& links_of(Way way) { return way == Way::Auth ? auth_links : builder_links; }
    // A new connection's link, or none when the builder-loop has ended or enough are open
    // that way.
    std::shared_ptr<Link> admit(Way way) {
        auto& links = links_of(way);
        if (ended || links.size() >= FORWARD_CONNECTIONS) return nullptr;
        links.push_back(std::make_shared<Link>(strand, way));
        return links.back();
    }
    void forget(const std::shared_ptr<Link>& link) {
        link->close();
        links_of(link->way).remove(link);
    }
    void end_links() {
        for (auto* links : {&auth_links, &builder_links}) {
            for (const auto& link : *links) link->close();
            links->clear();
        }
    }
    void shut() {
        boost::system::error_code ignored;
        ended = true;
        closed = true;
        // Each sweep's acceptor is closed on its own strand, where it is used.
        for (auto* held : {&auth, &builder_port}) {
            for (const auto& sweep : held->sweeps) {
                asio::post(sweep->get_executor(), [sweep] {
                    boost::system::error_code ignored;
                    sweep->close(ignored);
                });
            }
            held->fd = UniqueFd();
        }
        builder_side.close(ignored);
        loop.close(ignored);
        end_links();
        ::unlinkat(dir.get(), std::string(BUILDER_SOCKET).c_str(), 0);
    }

    asio::any_io_executor strand;
    Held auth;
    Held builder_port;
    unix_stream::acceptor builder_side;
    asio::posix::stream_descriptor loop;  // the builder-loop's process descriptor
    UniqueFd dir;
    // Read by the sweeps on their own strands; changed only on this one.
    std::atomic<pid_t> builder;  // the builder-loop served now
    std::atomic<std::uint16_t> loop_port;  // the port it listens on
    std::list<std::shared_ptr<Link>> auth_links;     // the builder-loop's queries
    std::list<std::shared_ptr<Link>> builder_links;  // requests from the tunnel
    std::atomic<bool> ended{false};  // the builder-loop has ended, or the forwards were closed
    std::atomic<bool> closed{false};  // the forwards were closed
    std::shared_ptr<LoopPortTally> loop_port_tally;
};

namespace {

using Shared = LoopForwards::Shared;
using Link = Shared::Link;

template <class From, class To>
Task<void> pump(From& from, To& to, Link& link) {
    std::vector<char> buffer(FORWARD_BUFFER);
    while (true) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), as_result);
        if (ec == asio::error::eof) {
            boost::system::error_code ignored;
            to.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
        if (ec) break;
        auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), as_result);
        if (write_ec) break;
    }
    // A failure either way ends the whole connection.
    link.close();
}

Task<void> pass_both_ways(Link& link) {
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(link.loopback, link.tunnel, link) && pump(link.tunnel, link.loopback, link));
}

void report(const char* what, std::exception_ptr failure) {
    if (failure) runtime::detail::report_task_failure(what, failure);
}

Task<void> pass_to_ssh(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link) {
    auto [ec] = co_await link->tunnel.async_connect(unix_stream::endpoint(in_dir(shared->dir.get(), AUTH_SOCKET)),
                                                   as_result);
    // No forward there (ssh connects, reconnects or has ended): the query fails.
    if (ec && !shared->ended) shared->auth.tally->unanswered(fmt::format("ssh's forward is not ready ({})", ec.message()));
    if (!ec && !shared->ended) co_await pass_both_ways(*link);
    shared->forget(link);
}

Task<void> pass_to_builder(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link) {
    // Nobody else even learns that a request came while another process listens there;
    // what decides is the check of the accepted end below.
    const std::uint16_t port = shared->loop_port.load();
    const auto holder = port_holder(shared->builder.load(), port);
    std::optional<std::string> refused;
    if (!holder) {
        refused = holder.error().display();
    } else if (holder->kind != PortHolder::Kind::Process) {
        refused = port_holder_problem(*holder, port);
    } else {
        auto [ec] = co_await link->loopback.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                     as_result);
        boost::system::error_code local_ec;
        const auto local = ec ? tcp::endpoint() : link->loopback.local_endpoint(local_ec);
        if (ec || local_ec || shared->ended) {
            shared->forget(link);
            co_return;
        }
        refused = co_await not_accepted_by(shared->builder.load(), local.port(), port, BUILDER_ACCEPT_WAIT);
    }
    if (refused) {
        MORVANE_WARN("home builder request not passed on", {{"error", *refused}});
    } else if (!shared->ended) {
        co_await pass_both_ways(*link);
    }
    shared->forget(link);
}

// Passes on a connection the builder-loop made to the auth port, within the bound of its
// queries; on the forwards' strand.
void take_query(const std::shared_ptr<Shared>& shared, UniqueFd socket) {
    auto link = shared->admit(Shared::Way::Auth);
    if (!link) {
        if (!shared->ended) {
            shared->auth.tally->unanswered(fmt::format("the forward holds {} of them already", FORWARD_CONNECTIONS));
        }
        return;
    }
    boost::system::error_code ec;
    link->loopback.assign(tcp::v4(), socket.release(), ec);
    if (ec) {
        shared->forget(link);
        return;
    }
    asio::co_spawn(shared->strand, pass_to_ssh(shared, link),
                   [](std::exception_ptr e) { report("home builder auth forward", e); });
}

// A connection just taken off a held port's queue, and its maker's end.
struct Taken {
    UniqueFd socket;
    TcpEnd client;
};

// Closes a connection nobody is left to be told about: at once, with nothing of it left
// in the kernel's table on either side.
void drop_at_once(UniqueFd socket) {
    const linger now{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// Sorts out connections taken together from `held`: one reading of the socket table tells
// which the builder-loop itself made; on the auth port those go on to the forwards' strand,
// every other one is closed and counted, whether or not its maker is still there. `aborted`
// were reset by their makers before they could be taken.
void sort_out(const std::shared_ptr<Shared>& shared, Shared::Held& held, std::vector<Taken>& taken,
              std::size_t aborted) {
    if (!held.passes_queries) {
        // Nothing is passed on from here, so only the last one's maker is looked up, to be
        // named; every one is closed at once, leaving nothing behind on the daemon's side.
        std::optional<uid_t> uid;
        if (!taken.empty()) {
            const TcpEnd server{{127, 0, 0, 1}, held.port};
            if (const auto maker = connection_maker(shared->builder.load(), taken.back().client, server); maker && *maker) {
                uid = (*maker)->uid;
            }
        }
        held.tally->refused(aborted + taken.size(), uid);
        for (Taken& t : taken) drop_at_once(std::move(t.socket));
        taken.clear();
        return;
    }
    std::vector<TcpEnd> clients;
    clients.reserve(taken.size());
    for (const Taken& t : taken) clients.push_back(t.client);
    const auto makers = connection_makers(shared->builder.load(), clients, held.port);
    if (!makers) {
        for (std::size_t i = 0; i < taken.size(); ++i) held.tally->unanswered(makers.error().display());
        held.tally->refused(aborted, std::nullopt);
        taken.clear();
        return;
    }
    std::size_t refused = aborted;
    std::optional<uid_t> uid;
    std::vector<UniqueFd> queries;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& maker = (*makers)[i];
        if (maker && maker->the_process && !shared->ended) {
            queries.push_back(std::move(taken[i].socket));
            continue;
        }
        ++refused;
        if (maker) {
            uid = maker->uid;
        } else {
            drop_at_once(std::move(taken[i].socket));
        }
    }
    // Counted before they are closed, so whoever sees the close also finds it counted;
    // closed now, not at the next sweep: a full queue of them is many descriptors.
    held.tally->refused(refused, uid);
    taken.clear();
    if (queries.empty()) return;
    asio::post(shared->strand, [shared, queries = std::move(queries)]() mutable {
        for (auto& query : queries) take_query(shared, std::move(query));
    });
}

// One sweep of a held port, on a strand of its own: waits for a connection, then takes
// every connection waiting in the queue at once, up to a full queue and to its share of the
// descriptors the daemon can spare (descriptor_table.hpp), and sorts them out together.
// Only the builder-loop's own queries go on; nobody else's take a place among them or hold
// up the next sweep. With no descriptor to spare, what waits stays in the kernel's queue,
// where it costs the daemon nothing, until some are free again.
Task<void> sweep_port(std::shared_ptr<Shared> shared, Shared::Held* held, std::shared_ptr<tcp::acceptor> acceptor) {
    std::vector<Taken> taken;
    const std::size_t sweeps = std::max<std::size_t>(1, shared->auth.sweeps.size() + shared->builder_port.sweeps.size());
    while (acceptor->is_open()) {
        auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, as_result);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
            co_await runtime::sleep_for(ACCEPT_RETRY);
            continue;
        }
        // Every sweep may be taking its share at once; each takes one at a time while fewer
        // than one for each is to spare.
        const std::size_t spare = descriptors_to_spare();
        const std::size_t share = spare == 0 ? 0 : std::clamp<std::size_t>(spare / sweeps, 1, ACCEPT_BATCH);
        if (share == 0) {
            held->tally->left_waiting(descriptor_limit());
            co_await runtime::sleep_for(ACCEPT_RETRY);
            continue;
        }
        taken.clear();
        std::size_t aborted = 0;
        while (taken.size() + aborted < share && acceptor->is_open()) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR) continue;
                // Reset by its maker before it was taken.
                if (errno == ECONNABORTED) {
                    ++aborted;
                    continue;
                }
                break;
            }
            TcpEnd client;
            client.port = ntohs(peer.sin_port);
            std::memcpy(client.address.data(), &peer.sin_addr, 4);
            taken.push_back(Taken{UniqueFd(fd), client});
        }
        sort_out(shared, *held, taken, aborted);
    }
}

// Passes on a connection from the tunnel, within the bound of build requests. The socket
// closes here when it is not passed on.
void take_request(const std::shared_ptr<Shared>& shared, unix_stream::socket socket) {
    auto link = shared->admit(Shared::Way::Builder);
    if (!link) return;
    link->tunnel = std::move(socket);
    asio::co_spawn(shared->strand, pass_to_builder(shared, link),
                   [](std::exception_ptr e) { report("home builder forward", e); });
}

// Accepts the tunnel's connections on the builder socket until it is closed, and passes
// each on. Each wakeup takes every connection waiting, up to a full queue, so that a burst
// of requests never waits on the kernel's queue.
Task<void> accept_requests(std::shared_ptr<Shared> shared) {
    auto& acceptor = shared->builder_side;
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            if (ec != asio::error::connection_aborted) co_await runtime::sleep_for(ACCEPT_RETRY);
            continue;
        }
        take_request(shared, std::move(socket));
        for (std::size_t taken = 1; taken < ACCEPT_BATCH && acceptor.is_open(); ++taken) {
            boost::system::error_code more_ec;
            auto next = acceptor.accept(more_ec);
            if (more_ec) break;
            take_request(shared, std::move(next));
        }
    }
}

// Looks at the builder-loop's own port every LOOP_PORT_LOOK, until the forwards close, for
// connections the daemon did not make: each is counted once, however many looks find it, and
// ended on both sides when the daemon may (root).
Task<void> watch_loop_port(std::shared_ptr<Shared> shared) {
    const bool may_end = ::geteuid() == 0;
    std::set<std::uint64_t> seen;  // the makers' sockets found at the last look
    while (!shared->closed) {
        co_await runtime::sleep_for(seen.empty() ? LOOP_PORT_LOOK : LOOP_PORT_LOOK_FLOODED);
        if (shared->ended || shared->closed) {
            seen.clear();
            continue;
        }
        const auto strangers = strangers_on(shared->loop_port.load());
        if (!strangers) continue;
        std::set<std::uint64_t> now;
        std::size_t fresh = 0;
        std::optional<uid_t> uid;
        bool ended = may_end;
        for (const StrangerConnection& stranger : *strangers) {
            const auto& maker = stranger.maker_end;
            // The kernel's name for the maker's socket, whatever its family and address.
            const std::uint64_t key = (std::uint64_t{maker.cookie[1]} << 32) | maker.cookie[0];
            now.insert(key);
            if (!seen.contains(key)) ++fresh;
            uid = maker.uid;
            if (may_end) {
                const bool maker_ended = !destroy_socket(stranger.maker_end);
                const bool port_end_ended = !destroy_socket(stranger.port_end);
                ended = ended && maker_ended && port_end_ended;
            }
        }
        seen = std::move(now);
        shared->loop_port_tally->found(fresh, uid, ended);
    }
}

// Ends every connection the moment the builder-loop ends.
Task<void> watch_builder(std::shared_ptr<Shared> shared) {
    // A wakeup counts only once the descriptor reads as ended.
    do {
        auto [ec] = co_await shared->loop.async_wait(asio::posix::stream_descriptor::wait_read, as_result);
        if (ec) co_return;
    } while (!runtime::polls_readable(shared->loop.native_handle()));
    shared->ended = true;
    shared->end_links();
}

}  // namespace

LoopForwards::LoopForwards(Listeners listeners, std::uint16_t auth_port, std::uint16_t builder_port)
    : listeners_(std::move(listeners)),
      auth_port_(auth_port),
      builder_port_(builder_port),
      auth_tally_(std::make_shared<AuthForwardTally>()),
      builder_port_tally_(std::make_shared<AuthForwardTally>()),
      loop_port_tally_(std::make_shared<LoopPortTally>()),
      wall_(std::make_shared<std::optional<PortWall>>()) {}

LoopForwards::LoopForwards(LoopForwards&& other) noexcept = default;

LoopForwards& LoopForwards::operator=(LoopForwards&& other) noexcept {
    if (this != &other) {
        release();
        listeners_ = std::move(other.listeners_);
        auth_port_ = other.auth_port_;
        builder_port_ = other.builder_port_;
        builder_port_elsewhere_ = std::move(other.builder_port_elsewhere_);
        loop_port_ = other.loop_port_;
        auth_tally_ = std::move(other.auth_tally_);
        builder_port_tally_ = std::move(other.builder_port_tally_);
        loop_port_tally_ = std::move(other.loop_port_tally_);
        wall_ = std::move(other.wall_);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

LoopForwards::~LoopForwards() { release(); }

void LoopForwards::release() {
    if (listeners_.dir) ::unlinkat(listeners_.dir.get(), std::string(BUILDER_SOCKET).c_str(), 0);
    listeners_ = Listeners{};
    if (auto shared = std::exchange(shared_, {}).lock()) {
        asio::post(shared->strand, [shared] { shared->shut(); });
    }
    // Taken down here when close did not (a way out without the runtime).
    if (wall_) wall_->reset();
}

Result<LoopForwards> LoopForwards::open(const BuilderConfig& config, const BuilderPaths& paths) {
    auto dir = open_private_dir(paths.work_dir, paths.tunnel_dir().lexically_relative(paths.work_dir), true);
    if (!dir) return std::unexpected(dir.error());
    auto auth = listen_on_held_port(config.auth_port);
    if (!auth) return std::unexpected(auth.error());
    // Nothing the builder-loop needs arrives on the builder port: another process holding it
    // gets no request and stops no build, so it is named in the status rather than refused.
    auto held = listen_on_held_port(config.port);
    std::string held_elsewhere;
    if (!held) {
        held_elsewhere = held.error().display();
        held = UniqueFd();
    }
    auto builder = listen_on_builder_socket(dir->get(), paths.tunnel_dir() / BUILDER_SOCKET);
    if (!builder) return std::unexpected(builder.error());
    LoopForwards forwards(Listeners{std::move(*auth), std::move(*held), std::move(*builder), std::move(*dir)},
                          config.auth_port, config.port);
    forwards.builder_port_elsewhere_ = std::move(held_elsewhere);
    return forwards;
}

namespace {

// Gives `held` its sweeps, each with a copy of its listener registered with the runtime on
// its own. The builder port passes nothing on, so a full queue there keeps nobody's
// connection out: one sweep counts and closes what comes, and leaves the other threads to
// the builder-loop's traffic.
Status add_sweeps(Shared::Held& held) {
    if (!held.fd) return {};  // a port another process holds: nothing to sweep
    const std::size_t sweeps = held.passes_queries ? port_sweeps() : 1;
    for (std::size_t i = 0; i < sweeps; ++i) {
        UniqueFd copy(::fcntl(held.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) {
            return std::unexpected(schema_error::context_error(last_error(), fmt::format("listen on 127.0.0.1:{}", held.port)));
        }
        auto sweep = std::make_shared<tcp::acceptor>(runtime::task_executor());
        boost::system::error_code ec;
        sweep->assign(tcp::v4(), copy.release(), ec);
        if (ec) return std::unexpected(schema_error::context_error(ec, fmt::format("listen on 127.0.0.1:{}", held.port)));
        held.sweeps.push_back(std::move(sweep));
    }
    return {};
}

}  // namespace

Status LoopForwards::serve(pid_t builder, std::uint16_t loop_port) {
    if (!runtime::running()) return {};
    UniqueFd loop = pid_descriptor(builder);
    if (!loop) {
        return std::unexpected(schema_error::context_error(last_error(), "watch the builder-loop for its forwards"));
    }
    loop_port_ = loop_port;
    if (auto shared = shared_.lock()) {
        // The next builder-loop: until this runs, connections are refused as after the last one.
        asio::post(shared->strand, [shared, builder, loop_port, loop = std::move(loop)]() mutable {
            if (shared->closed) return;
            boost::system::error_code ignored;
            shared->loop.close(ignored);
            shared->loop.assign(loop.release());
            shared->builder = builder;
            shared->loop_port = loop_port;
            shared->ended = false;
            asio::co_spawn(shared->strand, watch_builder(shared),
                           [](std::exception_ptr e) { report("home builder forwards", e); });
        });
        return {};
    }
    if (!listeners_.auth) return {};
    auto shared = std::make_shared<Shared>(runtime::task_executor(), std::move(listeners_.dir), builder, loop_port);
    shared->auth = Shared::Held{std::move(listeners_.auth), auth_port_, true, auth_tally_, {}};
    shared->builder_port = Shared::Held{std::move(listeners_.builder_port), builder_port_, false, builder_port_tally_, {}};
    for (auto* held : {&shared->auth, &shared->builder_port}) {
        if (auto added = add_sweeps(*held); !added) return added;
    }
    shared->loop_port_tally = loop_port_tally_;
    shared->builder_side.assign(unix_stream(), listeners_.builder.release());
    shared->loop.assign(loop.release());
    for (auto* held : {&shared->auth, &shared->builder_port}) {
        for (const auto& sweep : held->sweeps) {
            asio::co_spawn(sweep->get_executor(), sweep_port(shared, held, sweep),
                           [](std::exception_ptr e) { report("home builder held port", e); });
        }
    }
    asio::co_spawn(shared->strand, accept_requests(shared),
                   [](std::exception_ptr e) { report("home builder forward", e); });
    asio::co_spawn(shared->strand, watch_builder(shared), [](std::exception_ptr e) { report("home builder forwards", e); });
    asio::co_spawn(runtime::task_executor(), watch_loop_port(shared),
                   [](std::exception_ptr e) { report("home builder loop port", e); });
    shared_ = shared;
    return {};
}

Task<void> LoopForwards::wall(std::uint16_t loop_port) {
    if (!wall_) co_return;
    auto raise = [wall = wall_, loop_port]() -> Status {
        wall->reset();
        auto up = PortWall::raise(loop_port);
        if (!up) return std::unexpected(std::move(up.error()));
        wall->emplace(std::move(*up));
        return {};
    };
    const Status raised = co_await on_blocking_pool(std::move(raise));
    if (!raised) MORVANE_WARN("home builder-loop port not walled", {{"error", raised.error().display()}});
    loop_port_tally_->walled(raised.has_value());
}

Task<void> LoopForwards::count_wall() {
    if (!wall_ || !wall_->has_value()) co_return;
    auto take = [wall = wall_] { return (*wall)->take_rejected(); };
    const Result<std::uint64_t> rejected = co_await on_blocking_pool(std::move(take));
    if (!rejected) {
        MORVANE_WARN("home builder-loop port wall not read", {{"error", rejected.error().display()}});
        // A firewall reloaded without it, or flushed by hand: the wall goes up again, so
        // that the port is walled at the latest from the next turn on.
        auto again = [wall = wall_] { return (*wall)->raise_again(); };
        const Result<bool> raised = co_await on_blocking_pool(std::move(again));
        if (!raised) {
            MORVANE_WARN("home builder-loop port wall not raised again", {{"error", raised.error().display()}});
        } else if (*raised) {
            MORVANE_WARN("home builder-loop port wall raised again", {{"port", (*wall_)->port()}});
        }
        loop_port_tally_->walled(raised.has_value());
        co_return;
    }
    loop_port_tally_->walled(true);
    loop_port_tally_->rejected(*rejected);
}

Task<void> LoopForwards::close() {
    auto shared = std::exchange(shared_, {}).lock();
    if (shared) {
        // Shut on the forwards' own strand, where their sockets are used.
        auto shut = [shared]() -> Task<void> {
            shared->shut();
            co_return;
        };
        co_await asio::co_spawn(shared->strand, std::move(shut), asio::use_awaitable);
        // The ports are let go only once every sweep's copy of their listeners is closed too: a
        // builder-loop started next binds them again at once.
        for (const auto* held : {&shared->auth, &shared->builder_port}) {
            for (const auto& sweep : held->sweeps) {
                auto close_sweep = [sweep]() -> Task<void> {
                    boost::system::error_code ignored;
                    sweep->close(ignored);
                    co_return;
                };
                co_await asio::co_spawn(sweep->get_executor(), std::move(close_sweep), asio::use_awaitable);
            }
        }
    }
    // The wall comes down last, once the connections and listeners above have given their
    // descriptors back: iptables needs a few, and a flood may have left the table short.
    if (wall_ && wall_->has_value() && runtime::running()) {
        auto lower = [wall = wall_] {
            wall->reset();
            return true;
        };
        co_await runtime::spawn_blocking(std::move(lower));
    }
    release();
}

AuthForwardReport LoopForwards::take_report() const { return auth_tally_ ? auth_tally_->take() : AuthForwardReport{}; }

ForwardsReport LoopForwards::take_reports() const {
    ForwardsReport report;
    report.auth = take_report();
    report.auth_port = auth_port_;
    if (builder_port_tally_) report.builder_port = builder_port_tally_->take();
    report.builder_port_number = builder_port_;
    report.builder_port_elsewhere = builder_port_elsewhere_;
    if (loop_port_tally_) report.loop_port = loop_port_tally_->take();
    report.loop_port_number = loop_port_;
    return report;
}

namespace {

// True when a socket bound to `address`:`port` (IPv6 when `six`; a dual-stack one for the
// IPv6 wildcard) could be bound now. Without SO_REUSEADDR, so that any socket bound there,
// listening or not, counts.
bool bindable(std::uint16_t port, bool six, const void* address) {
    UniqueFd fd(::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (six) {
        const int off = 0;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_port = htons(port);
        std::memcpy(&at.sin6_addr, address, sizeof at.sin6_addr);
        return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    std::memcpy(&at.sin_addr, address, sizeof at.sin_addr);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

// True when nothing is bound to `port` on any address: a bind of the IPv6 wildcard that
// also takes IPv4 meets every other socket on the port (the IPv4 wildcard where IPv6 is
// missing).
bool port_free_everywhere(std::uint16_t port) {
    static const bool has_v6 = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)).get() >= 0;
    if (has_v6) return bindable(port, true, &in6addr_any);
    const in_addr any{htonl(INADDR_ANY)};
    return bindable(port, false, &any);
}

// True when the builder-loop can listen on 127.0.0.1:{port}, where it is told to: nothing is
// bound there, nor on a wildcard that takes it.
bool port_free_on_loopback(std::uint16_t port) {
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    return bindable(port, false, &loopback);
}

}  // namespace

Result<std::uint16_t> free_loop_port() {
    // Drawn at random below the range the kernel takes the local ports of outgoing
    // connections from, so that neither the machine's own connections nor a guess of the
    // kernel's next pick lands on it between this call and the builder-loop's bind.
    std::uint16_t lowest_ephemeral = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> lowest_ephemeral;
    constexpr std::uint16_t FIRST = 10000;
    const std::uint16_t span = lowest_ephemeral > FIRST + 1000 ? lowest_ephemeral - FIRST : 1000;
    std::random_device random;
    // A port free on every address is taken first: the builder-loop may listen beyond
    // 127.0.0.1, whatever it is told. Another user may bind every port of the range on some
    // other address (127.0.0.2, a wildcard with IPV6_V6ONLY), which keeps nothing from
    // 127.0.0.1 and stops no build: such a port is taken then, named in the log.
    std::optional<std::uint16_t> on_loopback;
    std::vector<std::uint16_t> tried;
    for (int attempt = 0; attempt < LOOP_PORT_TRIES; ++attempt) {
        const auto port = static_cast<std::uint16_t>(FIRST + random() % span);
        if (port_free_everywhere(port)) return port;
        if (!on_loopback && port_free_on_loopback(port)) on_loopback = port;
        if (tried.size() < 16) tried.push_back(port);
    }
    // Who holds them, where the kernel's table lists sockets that are only bound.
    std::set<uid_t> holders;
    for (const std::uint16_t port : tried) {
        if (const auto sockets = tcp_sockets(port, ANY_STATE)) {
            for (const TcpSocket& socket : *sockets) {
                if (socket.uid != ::geteuid()) holders.insert(socket.uid);
            }
        }
    }
    const std::string whose = holders.empty() ? std::string() : fmt::format(" (held by uid {})", fmt::join(holders, ", uid "));
    if (on_loopback) {
        MORVANE_WARN("home builder-loop port is taken on other addresses", {{"port", *on_loopback},
                     {"error", fmt::format("no port free on every address among {} tried{}; port {} is free on "
                                           "127.0.0.1, where the builder-loop is told to listen",
                                           LOOP_PORT_TRIES, whose, *on_loopback)}});
        return *on_loopback;
    }
    return schema_error::fail(
        fmt::format("pick a port for the builder-loop: none free among {} tried{}", LOOP_PORT_TRIES, whose));
}

Task<void> close_forwards(std::optional<LoopForwards>& forwards) {
    if (!forwards) co_return;
    LoopForwards closing = std::move(*forwards);
    forwards.reset();
    co_await closing.close();
}

}  // namespace morvane::host_core::builder
