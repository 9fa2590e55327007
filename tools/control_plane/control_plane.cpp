/*
 * Runs an HTTP or HTTPS server on one background thread and answers requests from state that other
 * threads set. accept_loop starts a session coroutine for each connection; session does the TLS
 * handshake if wanted and hands the stream to serve, which reads requests in turn, asks answer()
 * for an Answer and writes it out, faults included. The request log, scripted answers, routes and
 * heartbeat data are shared between threads and guarded by one mutex. start binds the listener
 * before the thread runs, so the port is known once it returns; the destructor stops the loop and
 * joins.
 */
#include "control_plane/control_plane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "control_plane/heartbeat_body.hpp"
#include "control_plane/test_authority.hpp"

namespace morvane::control_plane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Completion token that hands back (error_code, result...) instead of throwing.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string path_of(std::string_view target) {
    auto q = target.find('?');
    return std::string(q == std::string_view::npos ? target : target.substr(0, q));
}

struct Route {
    std::string method;
    std::string prefix;
    ControlPlane::Handler handler;
};

}  // namespace

// Names are compared without regard to case and the first match wins, so of a repeated header only
// the first value is seen. An absent header gives nullopt, a present but empty one an empty
// string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

struct ControlPlane::Impl {
    Options options;
    asio::io_context io{1};
    std::optional<asio::ssl::context> tls;
    std::string ca_pem;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Guards seen, scripted, routes and heartbeat. options, tls and ca_pem are not written once
    // the thread has started, so they are read without the lock.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> seen;
    std::deque<Answer> scripted;
    std::vector<Route> routes;
    dpod_record::HostHeartbeatResponse heartbeat;

    // Decides the answer to one request; runs on the server thread.
    Answer answer(const RecordedRequest& request) {
        std::unique_lock lock(mutex);
        if (options.record_bodies) {
            seen.push_back(request);
        } else {
            seen.push_back(RecordedRequest{.method = request.method,
                                           .target = request.target,
                                           .headers = request.headers,
                                           .body = {},
                                           .connection = request.connection,
                                           .received = request.received});
        }
        // Waiters are woken before any check is made, so refused requests count for
        // wait_for_requests as well, and a request can be seen there before its answer is sent.
        changed.notify_all();

        // A missing header is an empty optional and never equals the expected text, so it is
        // refused like a wrong key. options.authorization replaces the whole value, the Bearer
        // scheme included.
        if (request.header("authorization") != options.authorization.value_or("Bearer " + options.api_key)) {
            Answer refused = Answer::error(401, "missing or wrong bearer key");
            if (options.challenge) refused.headers.emplace_back("WWW-Authenticate", *options.challenge);
            return refused;
        }
        const std::string path = path_of(request.target);
        // Walks from the newest route to the oldest: with /a/b added first and /a later, a call to
        // /a/b/c goes to /a although the other prefix is longer. The first prefix that fits
        // decides, so a wrong method ends in 405 without a look at older routes. Routes come
        // before the heartbeat path and can take it over.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            if (path.starts_with(it->prefix)) {
                if (request.method != it->method) return Answer::error(405, "method not allowed");
                // Copied because add_route may move the vector's elements once the lock is gone.
                // The handler runs unlocked so that it can call back into the ControlPlane, whose
                // mutex is not recursive.
                auto handler = it->handler;
                lock.unlock();
                return handler(request);
            }
        }
        if (path != HEARTBEAT_PATH) return Answer::error(404, "no such endpoint");
        if (request.method != "POST") return Answer::error(405, "heartbeat takes POST");
        auto type = request.header("content-type").value_or("");
        if (type != "application/json") return Answer::error(415, "heartbeat takes application/json");
        // Scripted answers are taken only here, after all checks, so a heartbeat refused with 401,
        // 405 or 415 leaves the queue as it was.
        if (!scripted.empty()) {
            Answer a = std::move(scripted.front());
            scripted.pop_front();
            return a;
        }
        auto body = heartbeat_body(heartbeat);
        if (!body) return Answer::error(500, body.error().display());
        return Answer::json(std::move(*body));
    }

    std::size_t connections = 0;  // accepted so far; touched on the server thread only

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
        // Lives as long as the connection: bytes read past the end of one request belong to the
        // next and must be kept for it.
        beast::flat_buffer buffer;
        buffer.reserve(1024 * 1024);  // large reads for large uploads (the default reads 512 bytes at a time)
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(512u * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
            // Also the normal end, when the client closes the connection. A body over the 512 MiB
            // limit ends here as well, without an answer.
            if (ec) co_return;
            auto& req = parser.get();
            RecordedRequest recorded;
            recorded.method = std::string(req.method_string());
            recorded.target = std::string(req.target());
            for (const auto& h : req) recorded.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
            recorded.body = std::move(req.body());
            recorded.connection = connection;
            recorded.received = std::chrono::steady_clock::now();
            const bool keep_alive = req.keep_alive();

            // Runs on the only server thread, so a handler that blocks holds up all connections;
            // Answer::later waits on a timer instead.
            Answer a = answer(recorded);
            // A loop because then() may itself return a Later answer. It is called without the
            // mutex, after the wait, so it sees the state of that moment.
            while (a.fault == Answer::Fault::Later) {
                asio::steady_timer timer(stream.get_executor(), a.stall);
                if (auto [ec] = co_await timer.async_wait(as_result); ec) co_return;
                a = a.then();
            }
            if (a.fault == Answer::Fault::Drop) co_return;
            if (a.fault == Answer::Fault::StallBeforeHead) {
                // In short steps when the stall may be released early, else in one.
                const auto until = std::chrono::steady_clock::now() + a.stall;
                // With a released flag the timer runs in 10 ms steps and the flag is read between
                // them, so a 30 s stall can end within about 10 ms of the flag being set.
                const std::chrono::milliseconds step = a.released ? std::chrono::milliseconds(10) : a.stall;
                while (std::chrono::steady_clock::now() < until && !(a.released && a.released->load())) {
                    asio::steady_timer timer(stream.get_executor(),
                                             std::min<std::chrono::steady_clock::duration>(step, until - std::chrono::steady_clock::now()));
                    auto [ec] = co_await timer.async_wait(as_result);
                    if (ec) break;
                }
                co_return;
            }

            if (a.fault == Answer::Fault::Raw) {
                co_await asio::async_write(stream, asio::buffer(a.body), as_result);
                co_return;
            }
            if (a.fault == Answer::Fault::Endless) {
                co_await send_endless(stream, a);
                co_return;
            }

            http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
            res.set(http::field::content_type, a.content_type);
            // set replaces a field of the same name, so a Content-Type in a.headers overrides
            // a.content_type, and of two equal names the last one stays.
            for (const auto& [n2, v] : a.headers) res.set(n2, v);
            res.keep_alive(keep_alive);
            if (a.fault == Answer::Fault::StallDuringBody) {
                // Promise the whole body, deliver half of it, then go quiet.
                if (a.chunked) {
                    res.chunked(true);
                } else {
                    res.content_length(a.body.size());
                }
                // Only the head goes out through the serializer; the half body is written by hand
                // below. For a 100-byte body sent with its length, the head says 100 and 50 bytes
                // follow.
                http::response_serializer<http::string_body> sr(res);
                auto [ec2, n2] =
                    co_await http::async_write_header(stream, sr, as_result);
                if (ec2) co_return;
                std::string half = a.body.substr(0, a.body.size() / 2);
                // Chunk framing is the length in hex, then the data: a 40-byte body gives a
                // 20-byte half, announced as 14. No closing chunk follows it, so the client goes
                // on waiting.
                if (a.chunked) half = fmt::format("{:x}\r\n{}\r\n", half.size(), half);
                auto [ec3, n3] = co_await asio::async_write(stream, asio::buffer(half), as_result);
                if (ec3) co_return;
                asio::steady_timer timer(stream.get_executor(), a.stall);
                co_await timer.async_wait(as_result);
                co_return;
            }
            res.body() = std::move(a.body);
            if (a.chunked) {
                res.chunked(true);
            } else {
                res.prepare_payload();
            }
            auto [ec4, n4] = co_await http::async_write(stream, res, as_result);
            if (ec4 || !keep_alive) co_return;
        }
    }

    // A head without a length ends only with the connection; the body then never does.
    template <class Stream>
    asio::awaitable<void> send_endless(Stream& stream, const Answer& a) {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n", a.status,
                                       std::string_view(http::obsolete_reason(static_cast<http::status>(a.status))),
                                       a.content_type);
        for (const auto& [name, value] : a.headers) head += fmt::format("{}: {}\r\n", name, value);
        if (a.announced_length) head += fmt::format("Content-Length: {}\r\n", *a.announced_length);
        head += "\r\n";
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), as_result); ec) co_return;
        if (a.body.empty()) co_return;
        for (;;) {
            // A failed write is the way out of the loop; an announced length is not heeded. With
            // 10 announced and a piece of 4 bytes, the third write runs past it.
            if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(a.body), as_result); ec) co_return;
            if (a.stall.count() > 0) {
                asio::steady_timer timer(stream.get_executor(), a.stall);
                co_await timer.async_wait(as_result);
            }
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        const std::size_t connection = ++connections;
        if (tls) {
            beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                        as_result);
            if (ec) co_return;
            co_await serve(stream, connection);
            beast::error_code ignored;
            stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        } else {
            co_await serve(socket, connection);
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(as_result);
            if (ec) {
                // The destructor's close ends the loop. After other errors accepting goes on, so
                // one failed attempt does not stop the server.
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

// Every failure is returned before the thread exists, so an early return leaves nothing to stop or
// join.
Result<std::unique_ptr<ControlPlane>> ControlPlane::start(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (impl->options.tls) {
        auto authority = make_test_authority({impl->options.address, "localhost"});
        if (!authority) return std::unexpected(authority.error());
        impl->ca_pem = authority->ca_cert_pem;
        auto made = schema_error::catch_errors("set up TLS", [&] {
            asio::ssl::context ctx(asio::ssl::context::tls_server);
            ctx.use_certificate_chain(asio::buffer(authority->server_cert_pem));
            ctx.use_private_key(asio::buffer(authority->server_key_pem), asio::ssl::context::pem);
            ctx.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
            impl->tls.emplace(std::move(ctx));
        });
        if (!made) return std::unexpected(made.error());
    }
    const auto& address = impl->options.address;
    const auto port = impl->options.port;
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return schema_error::fail(fmt::format("{} is no IP address ({})", address, ec.message()));
    const tcp::endpoint ep(ip, port);
    impl->acceptor.open(ep.protocol(), ec);
    // Each step runs only if those before it worked, so ec keeps the first error for the messages
    // below.
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) {
        return schema_error::fail(fmt::format("port {} on {} is in use by another process", port, address));
    }
    if (ec) return schema_error::fail(fmt::format("listen on port {} of {} ({})", port, address, ec.message()));
    impl->heartbeat.host.id = "host-1";
    // Spawned before the thread starts, since io.run() returns at once when it finds no work.
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    // The Impl stays where it is when the unique_ptr moves into the ControlPlane, so the thread's
    // pointer stays valid.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(impl)));
}

ControlPlane::ControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlPlane::~ControlPlane() {
    // The server thread uses the acceptor, so it is closed there by a posted task. stop() then
    // lets run() return without waiting for stalled sessions, and the join must finish before
    // impl_ is destroyed, as the thread still uses it.
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the socket, not the options, since port 0 there means that the system chose one.
std::uint16_t ControlPlane::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ControlPlane::base_url() const {
    auto ep = impl_->acceptor.local_endpoint();
    auto host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    return fmt::format("{}://{}:{}", impl_->tls ? "https" : "http", host, ep.port());
}

const std::string& ControlPlane::api_key() const { return impl_->options.api_key; }
const std::string& ControlPlane::ca_cert_pem() const { return impl_->ca_pem; }

void ControlPlane::set_host(dpod_record::DpodHost host) {
    std::lock_guard lock(impl_->mutex);
    impl_->heartbeat.host = std::move(host);
}

void ControlPlane::set_assignments(std::vector<dpod_record::DpodHostAssignment> assignments) {
    std::lock_guard lock(impl_->mutex);
    impl_->heartbeat.assignments = std::move(assignments);
}

void ControlPlane::set_builder_tunnel(std::optional<dpod_record::HomeBuilderTunnel> tunnel) {
    std::lock_guard lock(impl_->mutex);
    impl_->heartbeat.builder_tunnel = std::move(tunnel);
}

void ControlPlane::set_builder_publish(std::optional<dpod_record::HomeBuilderPublish> publish) {
    std::lock_guard lock(impl_->mutex);
    impl_->heartbeat.builder_publish = std::move(publish);
}

void ControlPlane::script(Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripted.push_back(std::move(answer));
}

void ControlPlane::add_route(std::string method, std::string path_prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back(Route{std::move(method), std::move(path_prefix), std::move(handler)});
}

std::vector<RecordedRequest> ControlPlane::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

bool ControlPlane::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Counts all requests since start, not since this call, so it returns at once when enough have
    // come already. To wait for one more, pass the present number plus one.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->seen.size() >= count; });
}

}  // namespace morvane::control_plane
