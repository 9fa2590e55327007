#pragma once
// A client that speaks raw bytes to the relay (as restic, or as anyone else on the
// machine), and what the relay tests measure with it: the heap this process holds.

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's runtime (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "host_core/backup/relay.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup::test {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

template <class T>
T must(Result<T> result) {
    if (!result) throw std::runtime_error(result.error().display());
    return std::move(*result);
}

class RawClient {
public:
    using Clock = std::chrono::steady_clock;

    // `receive_buffer`, when not zero, keeps the socket's receive buffer that small, so that
    // a client that reads slowly is felt at once.
    static runtime::Task<RawClient> connect(std::uint16_t port, int receive_buffer = 0) {
        using boost::asio::ip::tcp;
        RawClient client;
        client.socket_.open(tcp::v4());
        if (receive_buffer > 0) client.socket_.set_option(tcp::socket::receive_buffer_size(receive_buffer));
        auto [ec] = co_await client.socket_.async_connect(
            tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), as_result);
        if (ec) throw std::runtime_error("connect: " + ec.message());
        co_return client;
    }

    // False once the relay has closed the connection.
    runtime::Task<bool> send(std::string_view bytes) {
        auto [ec, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes), as_result);
        (void)n;
        co_return !ec;
    }

    struct Read {
        std::string text;
        bool closed = false;     // the relay closed (or reset) the connection
        Clock::duration waited;  // until it closed, or the whole limit
    };

    // Reads until the relay closes the connection or `limit` passes; with a `pause`, at
    // most `per_pause` bytes before each pause.
    runtime::Task<Read> read_until_closed(Clock::duration limit, std::chrono::milliseconds pause = {},
                                          std::size_t per_pause = 0) {
        Read read;
        const auto start = Clock::now();
        auto reading = [](boost::asio::ip::tcp::socket& socket, Read& out, std::chrono::milliseconds pause,
                          std::size_t per_pause) -> runtime::Task<void> {
            std::string chunk(64 * 1024, '\0');
            std::size_t since_pause = 0;
            for (;;) {
                if (pause.count() > 0 && since_pause >= per_pause) {
                    co_await runtime::sleep_for(pause);
                    since_pause = 0;
                }
                const std::size_t most = pause.count() > 0 ? std::min(chunk.size(), per_pause - since_pause) : chunk.size();
                auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(chunk.data(), most), as_result);
                out.text.append(chunk.data(), n);
                since_pause += n;
                if (ec) {
                    // Not when the time limit cancelled the read.
                    out.closed = ec != boost::asio::error::operation_aborted;
                    co_return;
                }
            }
        };
        co_await runtime::with_timeout(reading(socket_, read, pause, per_pause), limit);
        read.waited = Clock::now() - start;
        co_return read;
    }

    // The text read until `marker` has come (or the connection closed).
    runtime::Task<std::string> read_until(std::string_view marker, Clock::duration limit) {
        std::string text;
        auto reading = [](boost::asio::ip::tcp::socket& socket, std::string& out,
                          std::string_view marker) -> runtime::Task<void> {
            char chunk[4096];
            while (out.find(marker) == std::string::npos) {
                auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(chunk), as_result);
                out.append(chunk, n);
                if (ec) co_return;
            }
        };
        co_await runtime::with_timeout(reading(socket_, text, marker), limit);
        co_return text;
    }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    RawClient() : socket_(runtime::executor()) {}
    boost::asio::ip::tcp::socket socket_;
};

inline std::string request_head(const std::string& method, const std::string& target, const std::string& fields) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", method, target, fields);
}

inline std::string credential_field(const Relay& relay) {
    return "Authorization: " + basic_authorization(relay.user(), relay.password()) + "\r\n";
}

// A response as an HTTP client reads it off a connection that has closed: whole only when
// its body came to the end its framing promises (the announced length, the last chunk).
struct ParsedResponse {
    unsigned status = 0;
    boost::beast::http::fields headers;
    std::string body;
    bool whole = false;
    std::string head_text;  // the status line and header fields as they came
};

inline ParsedResponse parse_response(std::string_view text) {
    namespace http = boost::beast::http;
    ParsedResponse parsed;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < text.size() && !parser.is_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
        used += n;
        if (ec == http::error::need_more) ec = {};
        if (ec || n == 0) break;
    }
    if (!ec && !parser.is_done() && parser.is_header_done()) parser.put_eof(ec);
    if (!parser.is_header_done()) return parsed;
    parsed.head_text = std::string(text.substr(0, text.find("\r\n\r\n") + 4));
    parsed.status = parser.get().result_int();
    parsed.headers = parser.get().base();
    parsed.body = parser.get().body();
    parsed.whole = !ec && parser.is_done();
    return parsed;
}

// Bytes of heap this process has in use (freed blocks that the address sanitizer holds
// back for its checks are not counted).
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

}  // namespace morvane::host_core::backup::test
