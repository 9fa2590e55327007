/*
 * Turns an EngineRequest into one HTTP/1.1 exchange on a Unix socket and maps whatever goes wrong
 * to an EngineError. A request is first rendered with the current API version, then open_exchange
 * connects, checks the peer and writes it, and the calling method reads the answer: send() gathers
 * the whole body, while send_stream() cuts it into JSON values as the bytes arrive. The JSON
 * helpers are layers over send(). What exchanges share is the socket path, the default time-out
 * and the version pair, which negotiate() may lower, so it belongs before the versioned requests.
 */
#include "host_core/docker/engine.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <charconv>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/docker/engine_json.hpp"
#include "text/text.hpp"

namespace morvane::host_core::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using LocalStream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor>;

namespace {

// Engine answers are small JSON documents, apart from large container lists; a runaway
// answer must not exhaust memory.
constexpr std::uint64_t BODY_LIMIT = 256ull << 20;
// Applied by engine_message to the engine's "message" text and to a plain-text answer alike, so a
// long error page does not become a long error line.
constexpr std::size_t MESSAGE_LIMIT_CHARS = 1000;
// What is kept of a failed streamed request's answer, for its message.
constexpr std::size_t BODY_LIMIT_ON_ERROR = 64 * 1024;

// The ranges are spelled out in ASCII, so the result does not depend on the locale and bytes from
// 0x80 up are not kept.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A '%' in the input
// is itself escaped unless also_keep lists it, so text that is already encoded would be encoded
// twice.
std::string percent_encode(std::string_view text, std::string_view also_keep) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: with a signed char, a byte such as 0xE9 would be negative and c
    // >> 4 would index before HEX.
    for (unsigned char c : text) {
        if (is_unreserved(c) || also_keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            // High half first: '/' is 0x2F, so HEX[2] and HEX[15] give "%2F".
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

http::verb verb_of(Method method) {
    switch (method) {
        case Method::Get: return http::verb::get;
        case Method::Post: return http::verb::post;
        case Method::Delete: return http::verb::delete_;
    }
    // Reached only by a value outside the enumeration, for which the switch has no case.
    return http::verb::get;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Empty or all-blank text ends here; past this point a non-blank character exists, so
    // find_last_not_of cannot fail.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The engine's own words for a failed request: the "message" member of its JSON error
// answer, else the answer's text, else the status line's reason.
std::string engine_message(const std::string& body, std::string_view reason) {
    // The false argument makes a parse failure return a discarded value instead of throwing, so an
    // answer that is not JSON falls through to the plain-text path.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
        if (auto it = doc.find("message"); it != doc.end() && it->is_string()) {
            return text::quoted_excerpt(it->get<std::string>(), MESSAGE_LIMIT_CHARS);
        }
    }
    // The lossy conversion comes first because the body may hold arbitrary bytes and ends up in a
    // displayed message.
    auto text = trim(text::from_utf8_lossy(body));
    if (!text.empty()) return text::quoted_excerpt(text, MESSAGE_LIMIT_CHARS);
    return std::string(reason);
}

// A time-out gets its own kind and does not name the step, since one expiry spans all of them.
// Whole seconds are shown as such: 120000 ms reads "120 s", while 1500 ms stays "1500 ms". Other
// failures read "step: reason".
EngineError transport_error(const beast::error_code& ec, std::string_view step, std::chrono::milliseconds timeout) {
    if (ec == beast::error::timeout) {
        const auto ms = timeout.count();
        return {EngineError::Kind::Timeout, 0,
                ms % 1000 == 0 ? fmt::format("no answer within {} s", ms / 1000)
                               : fmt::format("no answer within {} ms", ms)};
    }
    return {EngineError::Kind::Transport, 0, fmt::format("{}: {}", step, ec.message())};
}

// Moves the JSON body out of `request`, so the same EngineRequest cannot be rendered a second
// time. The path is copied as it stands, but query names and values are encoded here: version
// 1.43, path "/containers/json" and the pairs all=1, size=0 give
// "/v1.43/containers/json?all=1&size=0".
http::request<http::string_body> http_request(EngineRequest& request, ApiVersion version) {
    std::string target;
    if (request.versioned) target = "/v" + version.text();
    target += request.path;
    for (std::size_t i = 0; i < request.query.size(); ++i) {
        target += i == 0 ? '?' : '&';
        target += query_component(request.query[i].first);
        target += '=';
        target += query_component(request.query[i].second);
    }

    http::request<http::string_body> req{verb_of(request.method), target, 11};
    // HTTP/1.1 requires a Host header, and a Unix socket path supplies no host name, so a fixed
    // word fills it.
    req.set(http::field::host, "docker");
    req.set(http::field::user_agent, "morvane-hostd/" MORVANE_VERSION);
    req.set(http::field::connection, "close");
    // set() replaces a field of the same name, so a caller's header overrides the three above,
    // while the content type below overrides the caller's when there is a JSON body.
    for (auto& [name, value] : request.headers) req.set(name, value);
    if (request.json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*request.json_body);
    }
    // Must follow the body assignment, because Content-Length is computed from the body as it is
    // at this point.
    req.prepare_payload();
    return req;
}

}  // namespace

namespace {

// Connects and writes the request.
Task<EngineResult<void>> open_exchange(LocalStream& stream, http::request<http::string_body>& req, const std::string& socket_path,
                              std::chrono::milliseconds timeout) {
    // One expiry covers the connection, the request and the whole answer.
    stream.expires_after(timeout);
    beast::error_code ec;
    co_await stream.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(transport_error(ec, fmt::format("connect to {}", socket_path), timeout));
    // Checked after connecting and before writing, so a listener that foreign_listener objects to
    // has received none of the request, including any headers the caller added. The text it
    // returns becomes the error's reason.
    if (auto stranger = foreign_listener(stream.socket().native_handle())) {
        co_return std::unexpected(EngineError{EngineError::Kind::Transport, 0,
                                              fmt::format("connect to {}: {}", socket_path, *stranger)});
    }

    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(transport_error(ec, "send request", timeout));
    co_return EngineResult<void>{};
}

}  // namespace

// The split is at the first point, so "1.43" gives {1, 43}, while "1.2.3" fails because its second
// part "2.3" contains a non-digit. "1", ".43" and "1." are refused too.
std::optional<ApiVersion> ApiVersion::parse(std::string_view text) {
    const auto point = text.find('.');
    if (point == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
        if (part.empty()) return std::nullopt;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // A number too large for 32 bits, such as 4294967296, is reported through ec and refused
        // rather than wrapped.
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        return value;
    };
    auto major = number(text.substr(0, point));
    auto minor = number(text.substr(point + 1));
    if (!major || !minor) return std::nullopt;
    return ApiVersion{*major, *minor};
}

std::string ApiVersion::text() const { return fmt::format("{}.{}", major, minor); }

std::string describe(const EngineError& error) { return error.text; }

std::string path_segment(std::string_view text) {
    // RFC 3986 pchar: unreserved, sub-delims, ':' and '@'; '/' is what must not pass.
    return percent_encode(text, "!$&'()*+,;=:@");
}

std::string query_component(std::string_view text) { return percent_encode(text, ""); }

EngineClient::EngineClient(std::string socket_path, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)), timeout_(timeout) {}

// Before negotiate() has lowered them, the members hold DEFAULT_VERSION, so a versioned request
// sent that early carries "/v1.53".
ApiVersion EngineClient::version() const {
    return ApiVersion{major_.load(std::memory_order_acquire), minor_.load(std::memory_order_acquire)};
}

void EngineClient::set_version(ApiVersion version) {
    major_.store(version.major, std::memory_order_release);
    minor_.store(version.minor, std::memory_order_release);
}

// Takes the request by value so that it lives in the coroutine frame across every suspension;
// `req` and `stream` live there as well, which is what lets open_exchange borrow them by
// reference.
Task<EngineResult<EngineResponse>> EngineClient::send(EngineRequest request) {
    const auto timeout = request.timeout.value_or(timeout_);
    auto req = http_request(request, version());
    LocalStream stream(co_await asio::this_coro::executor);
    if (auto opened = co_await open_exchange(stream, req, socket_path_, timeout); !opened) co_return std::unexpected(std::move(opened.error()));
    beast::error_code ec;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Replaces Beast's much smaller default limit for responses. A body over the limit makes the
    // read fail, and the caller sees a "read answer" transport error.
    parser.body_limit(BODY_LIMIT);
    // A 304 or 204 carries no body; Beast knows that from the status.
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(transport_error(ec, "read answer", timeout));

    // The answer is complete by now, so a failed shutdown changes nothing and its error is
    // dropped.
    beast::error_code ignored;
    stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);

    auto response = parser.release();
    const unsigned status = response.result_int();
    // Redirects are not followed, and 304 counts as a failure here: it comes back as Kind::Status
    // with status 304, which callers can recognise through is_status(304).
    if (status < 200 || status >= 300) {
        co_return std::unexpected(EngineError{
            EngineError::Kind::Status, status,
            fmt::format("engine answered {}: {}", status, engine_message(response.body(), response.reason()))});
    }
    co_return EngineResponse{status, std::move(response.body())};
}

Task<EngineResult<void>> EngineClient::send_stream(EngineRequest request, StreamHandler each) {
    // The limit covers the whole stream and is not renewed as pieces arrive, so a long pull needs
    // its own request.timeout.
    const auto timeout = request.timeout.value_or(timeout_);
    auto req = http_request(request, version());
    LocalStream stream(co_await asio::this_coro::executor);
    if (auto opened = co_await open_exchange(stream, req, socket_path_, timeout); !opened) co_return std::unexpected(std::move(opened.error()));

    beast::error_code ec;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the stream is read piece by piece, not kept
    // Only the header is read first, because the status decides whether the body's bytes are
    // progress values or an error text.
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(transport_error(ec, "read answer", timeout));
    const unsigned status = parser.get().result_int();
    const bool failed = status < 200 || status >= 300;

    std::string error_body;  // a failure's answer, kept (bounded) for its message
    JsonValueStream values;
    std::array<char, 16 * 1024> chunk{};
    while (!parser.is_done()) {
        // Both fields are set again on each round, since the parser changes them as it fills the
        // chunk.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // This code means only that the chunk is full and more body follows; treating it as a
        // failure would end any answer larger than one chunk.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected(transport_error(ec, "read answer", timeout));
        // After the read, body().size is the space left over: with 16000 of 16384 bytes unused,
        // the piece is the first 384 bytes.
        const std::string_view bytes(chunk.data(), chunk.size() - parser.get().body().size);
        if (failed) {
            // Reading goes on to the end of the answer, but only the first 65536 bytes are kept:
            // with 60000 held, a full chunk adds just 5536.
            if (error_body.size() < BODY_LIMIT_ON_ERROR) error_body.append(bytes.substr(0, BODY_LIMIT_ON_ERROR - error_body.size()));
            continue;
        }
        values.push(bytes);
        // One piece may complete several values or none, so values are taken until next() has no
        // whole one; an unfinished tail waits for the next piece.
        while (true) {
            auto value = values.next();
            if (!value) co_return std::unexpected(std::move(value.error()));
            if (!*value) break;
            auto doc = parse_answer(**value);
            if (!doc) co_return std::unexpected(std::move(doc.error()));
            // Returning destroys the stream, which closes the connection with the rest of the
            // answer unread. The status kept here is the success code, and is_status() does not
            // match it because the kind is Message.
            if (auto message = each(*doc)) co_return std::unexpected(EngineError{EngineError::Kind::Message, status, std::move(*message)});
        }
    }
    if (failed) {
        co_return std::unexpected(EngineError{
            EngineError::Kind::Status, status,
            fmt::format("engine answered {}: {}", status, engine_message(error_body, parser.get().reason()))});
    }
    // An answer cut off inside a value is an error even though the HTTP exchange ended properly;
    // the values before it have already been handed to `each`.
    if (!values.drained()) {
        co_return std::unexpected(EngineError{EngineError::Kind::Decode, 0, "undecodable engine answer: the stream ends inside a value"});
    }
    beast::error_code ignored;
    stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    co_return EngineResult<void>{};
}

// On success the status code is dropped; a caller that needs it has to use send().
Task<EngineResult<nlohmann::json>> EngineClient::send_json(EngineRequest request) {
    auto response = co_await send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return parse_answer(response->body);
}

// Relies on the EngineRequest defaults, GET and versioned. The path must arrive already encoded,
// whereas the query must not.
Task<EngineResult<nlohmann::json>> EngineClient::get_json(std::string path, Query query) {
    EngineRequest request;
    request.path = std::move(path);
    request.query = std::move(query);
    co_return co_await send_json(std::move(request));
}

// Every failure returns before set_version, so the version in use stays as it was.
Task<schema_error::Status> EngineClient::negotiate() {
    EngineRequest request;
    request.path = "/version";
    request.versioned = false;
    auto answer = co_await send_json(std::move(request));
    if (!answer) co_return std::unexpected(schema_error::context_error(answer.error(), "negotiate Docker API version"));
    auto text = optional_string(*answer, "ApiVersion");
    if (!text) {
        co_return std::unexpected(schema_error::context_error(text.error(), "negotiate Docker API version"));
    }
    if (!*text) {
        co_return std::unexpected(
            schema_error::error_msg(2, "negotiate Docker API version", "the engine's answer has no ApiVersion"));
    }
    auto server = ApiVersion::parse(**text);
    if (!server) {
        co_return std::unexpected(schema_error::error_msg(
            2, "negotiate Docker API version", fmt::format("unreadable ApiVersion {}", text::escape_quoted(text::excerpt(**text)))));
    }
    // Compares major first, then minor, as numbers: an engine at 1.43 lowers 1.53 to 1.43, and one
    // at 1.60 leaves 1.53. A repeated call compares with the already lowered version, so it cannot
    // raise it again.
    if (*server < version()) set_version(*server);
    co_return schema_error::Status{};
}

}  // namespace morvane::host_core::docker
