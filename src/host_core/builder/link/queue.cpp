/*
 * Asks the builder-loop over HTTP on loopback whether it has work left, and reduces the exchange
 * to one bool. The probe connects, waits for the check of who accepted the connection, and only
 * then sends the GET and hands the body to the JSON test. Failures to connect, verify, write, read
 * or parse all come back as false, so a caller cannot tell a busy builder-loop from an unreachable
 * one.
 */
#include "host_core/builder/link/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/builder/link/connection_ends.hpp"
#include "host_core/builder/neighbours.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace {

constexpr std::string_view QUEUE_HOST = "127.0.0.1";
constexpr std::string_view QUEUE_PATH = "/queue";

// The parser stores a plain 0 as unsigned and -0 as signed, so both branches are needed; 0.0 is a
// float and falls through to false.
bool is_integer_zero(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 0;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 0;
    return false;
}

}  // namespace

std::string queue_url(std::uint16_t port) { return fmt::format("http://{}:{}{}", QUEUE_HOST, port, QUEUE_PATH); }

bool queue_answer_idle(std::string_view body) {
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return false;
    return is_integer_zero(answer, "cargo_in_flight") && is_integer_zero(answer, "cargo_queued");
}

runtime::Task<bool> probe_queue_idle(std::uint16_t port, pid_t builder, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    // Errors, timeouts included, come back as values to test instead of being thrown out of the
    // coroutine.
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

    boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
    // One deadline for the whole exchange.
    stream.expires_after(limit);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(std::string(QUEUE_HOST)), port);
    const auto started = std::chrono::steady_clock::now();
    if (auto [ec] = co_await stream.async_connect(endpoint, tuple); ec) co_return false;
    boost::system::error_code local_ec;
    const auto local = stream.socket().local_endpoint(local_ec);
    if (local_ec) co_return false;
    // Nothing is sent before the builder-loop itself has the connection, within what is left
    // of the limit.
    using std::chrono::milliseconds;
    // The stream's deadline covers only its own operations, so the acceptance check gets its share
    // by hand: with a limit of 3000 ms and 40 ms spent connecting, 2960 ms remain. A negative
    // remainder is raised to zero below.
    const auto left = limit - std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    if (const auto refused = co_await not_accepted_by(builder, local.port(), port, std::max(left, milliseconds(0)))) {
        MORVANE_WARN("home builder queue probe not sent", {{"error", *refused}});
        co_return false;
    }

    http::request<http::empty_body> request{http::verb::get, std::string(QUEUE_PATH), 11};
    request.set(http::field::host, fmt::format("{}:{}", QUEUE_HOST, port));
    request.set(http::field::connection, "close");
    if (auto [ec, n] = co_await http::async_write(stream, request, tuple); ec) co_return false;

    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // Completes only once the whole message is in, so a body cut short never reaches the idle
    // test.
    if (auto [ec, n] = co_await http::async_read(stream, buffer, response, tuple); ec) co_return false;
    co_return queue_answer_idle(response.body());
}

}  // namespace morvane::host_core::builder
