#pragma once
// A client for the Docker Engine API over the engine's local Unix socket: HTTP/1.1, one
// connection per request, every request bounded by the client's time-out. After version
// negotiation every request path carries the negotiated version prefix ("/v1.43/info");
// the negotiation request itself goes without one, because an engine older than the
// client's default version refuses a prefix it does not know.
//
// Failures are `EngineError` values that keep the engine's status code apart, so that the
// callers can tolerate "already started" (304) or "no such container" (404).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host_core/files/socket_peer.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::docker {

using runtime::Task;

struct ApiVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;

    // "1.43": exactly two unsigned decimal numbers separated by one point.
    static std::optional<ApiVersion> parse(std::string_view text);
    std::string text() const;
    friend auto operator<=>(const ApiVersion&, const ApiVersion&) = default;
};

struct EngineError {
    enum class Kind {
        Transport,  // the socket could not be reached or the exchange broke off
        Timeout,    // the request took longer than the client's time-out
        Status,     // the engine answered with a non-success status code
        Decode,     // the answer could not be read
        Message,    // a streamed answer carried the engine's error message (a failed pull)
    };
    Kind kind = Kind::Transport;
    unsigned status = 0;  // the HTTP status code, for Kind::Status
    std::string text;     // the display text, with the engine's own message when it gave one

    bool is_status(unsigned code) const { return kind == Kind::Status && status == code; }
};

// What keeps the peer of a connection from being taken for the engine. The socket's owner
// is checked when the client is made; this holds for every connection after it too (the
// engine gone and its name taken by another user meanwhile).
using files::foreign_listener;

// Display text, so that `schema_error::with_context` can wrap an engine failure.
std::string describe(const EngineError& error);

template <class T>
using EngineResult = std::expected<T, EngineError>;

enum class Method { Get, Post, Delete };

using Query = std::vector<std::pair<std::string, std::string>>;

struct EngineRequest {
    Method method = Method::Get;
    std::string path;  // already encoded; build segments with `path_segment`
    Query query;       // encoded by the client
    std::optional<std::string> json_body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool versioned = true;  // false only for the negotiation request
    // Bounds this exchange instead of the client's time-out (a pull's progress stream may
    // rightly take much longer than any other request).
    std::optional<std::chrono::milliseconds> timeout;
};

struct EngineResponse {
    unsigned status = 0;
    std::string body;
};

// A name or image reference as one percent-encoded path segment: "a/b:1" -> "a%2Fb:1".
std::string path_segment(std::string_view text);

// Percent-encodes a query name or value.
std::string query_component(std::string_view text);

class EngineClient {
public:
    static constexpr ApiVersion DEFAULT_VERSION{1, 53};
    static constexpr std::chrono::milliseconds REQUEST_TIMEOUT{std::chrono::seconds(120)};

    explicit EngineClient(std::string socket_path, std::chrono::milliseconds timeout = REQUEST_TIMEOUT);
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    const std::string& socket_path() const { return socket_path_; }
    ApiVersion version() const;

    // GET "/version" without a prefix; the client takes the engine's `ApiVersion` when it is
    // lower than its own and never moves up.
    Task<schema_error::Status> negotiate();

    // One exchange. A non-success status is an error carrying the engine's message.
    Task<EngineResult<EngineResponse>> send(EngineRequest request);

    // `send`, then the answer's body read as JSON.
    Task<EngineResult<nlohmann::json>> send_json(EngineRequest request);
    Task<EngineResult<nlohmann::json>> get_json(std::string path, Query query = {});

    // One exchange whose success answer is a stream of JSON objects (progress reports),
    // read to its end and handed one by one to `each`, never collected. When `each`
    // returns a text, reading stops and that text is the error (Kind::Message).
    using StreamHandler = std::function<std::optional<std::string>(const nlohmann::json&)>;
    Task<EngineResult<void>> send_stream(EngineRequest request, StreamHandler each);

private:
    void set_version(ApiVersion version);

    std::string socket_path_;
    std::chrono::milliseconds timeout_;
    std::atomic<std::uint32_t> major_{DEFAULT_VERSION.major};
    std::atomic<std::uint32_t> minor_{DEFAULT_VERSION.minor};
};

}  // namespace morvane::host_core::docker
