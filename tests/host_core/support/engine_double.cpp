/*
 * Serves HTTP over a Unix socket with coroutines on the caller's executor. One coroutine accepts
 * connections and starts another for each, which reads one request, records it, asks the handler
 * for an answer and then writes it or leaves the client waiting. Both kinds hold a shared pointer
 * to the engine, so it outlives the caller's pointer while they run; `stop` is what ends the
 * accepting one.
 */
#include "host_core/support/engine_double.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

namespace morvane::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;

struct EngineDouble::Impl {
    Impl(asio::any_io_executor executor, const std::filesystem::path& path, Handler h)
        : acceptor(executor), handler(std::move(h)) {
        // A socket file left by an earlier run would make bind fail with "address in use".
        std::filesystem::remove(path);
        acceptor.open();
        acceptor.bind(local::endpoint(path.string()));
        acceptor.listen();
    }
    local::acceptor acceptor;
    Handler handler;
    std::vector<std::shared_ptr<local::socket>> held;  // stalled connections
};

std::shared_ptr<EngineDouble> EngineDouble::start(asio::any_io_executor executor, std::filesystem::path socket,
                                                  Handler handler) {
    // The constructor is private, so make_shared cannot reach it. The shared pointer must exist
    // before accept_loop runs, which calls shared_from_this.
    auto engine = std::shared_ptr<EngineDouble>(
        new EngineDouble(std::make_unique<Impl>(executor, socket, std::move(handler))));
    asio::co_spawn(executor, engine->accept_loop(), asio::detached);
    return engine;
}

EngineDouble::EngineDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EngineDouble::~EngineDouble() = default;

// Closing the acceptor completes the pending accept with an error, on which accept_loop returns
// and gives up its hold on the engine. Stalled clients see their connection close.
void EngineDouble::stop() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& socket : impl_->held) socket->close(ignored);
    impl_->held.clear();
}

std::vector<std::string> EngineDouble::targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.method + " " + r.target);
    return out;
}

runtime::Task<void> EngineDouble::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto socket = std::make_shared<local::socket>(impl_->acceptor.get_executor());
        boost::system::error_code ec;
        co_await impl_->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Served on its own, so a slow client does not keep the next one from being accepted.
        asio::co_spawn(impl_->acceptor.get_executor(), serve(socket), asio::detached);
    }
}

// The connection comes as a void pointer so that the header need not name the socket type; it must
// point to a local::socket, as accept_loop passes.
runtime::Task<void> EngineDouble::serve(std::shared_ptr<void> connection) {
    auto self = shared_from_this();
    auto socket = std::static_pointer_cast<local::socket>(connection);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(*socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), request.body(), {}};
    for (const auto& field : request) {
        // Lower-casing lets a test look up "content-type" however the client spelled it. When a
        // field is repeated, its last value stays.
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        recorded.headers[name] = std::string(field.value());
    }
    // Recorded before the handler is asked, so stalled requests are listed too.
    requests_.push_back(recorded);
    Answer answer = impl_->handler(recorded);
    if (answer.stall) {
        // Keeping the socket here holds the connection open; dropped at the return, it would close
        // and the client would see an end instead of silence.
        impl_->held.push_back(socket);
        co_return;
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(answer.body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    co_await http::async_write(*socket, response, asio::redirect_error(asio::use_awaitable, ec));
    socket->shutdown(local::socket::shutdown_both, ec);
}

Answer version_answer(const std::string& api_version) {
    return Answer{200, nlohmann::json{{"Version", "99.0.0"}, {"ApiVersion", api_version}}.dump(), false};
}

}  // namespace morvane::test
