#pragma once
// The one factory for outgoing HTTP clients. Every client is configured alike (HTTP/1.1
// and HTTP/2 over TLS, its own connection pool, proxies from the standard proxy
// variables, server certificates checked against the system trust store or against
// SSL_CERT_FILE / SSL_CERT_DIR when those are set) and differs only in its limits: a total
// time-out, which bounds a whole exchange from connecting to the last body byte, or a
// progress limit, which ends an exchange in which no byte moved either way for so long.
//
// Redirects are followed (at most ten), from an https URL only to https URLs; the
// Authorization header is never sent to an origin other than the one the request was made
// for. A client made with `Redirects::SameOrigin` follows none that leaves that origin:
// libcurl follows nothing itself there, it reads each answer's status and the target it
// would go to, and the client judges that target and follows it by hand.
// A redirect never changes what a request sends: one that would change its method or
// drop its body fails it, whatever the client's kind (see `Redirects::SameOrigin`); a
// request other than GET and HEAD meets its redirects as a same-origin client's would.
// A response body may not grow beyond the client's body limit: the exchange then
// fails with "response body exceeds {limit} bytes" (an announced larger length fails
// before the body is read).
//
//   auto client = http_client(std::chrono::seconds(30));
//   auto response = co_await client->send({.method = "POST", .url = url, ...});
//   if (!response) ...                        // nothing usable arrived: no response head
//   if (response->body_error) ...             // the head arrived, the body broke off
//
// An answer of any size is taken as it arrives with `open` instead: it returns with the
// head, and the body follows through `Response::body_stream` (body_pipe.hpp), at most about
// a megabyte of it held at a time; no body limit applies.
//
// Transfers run on the blocking pool, never on the runtime's workers.

#include <cstddef>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::http_client_factory {

class BodyPipe;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent as given, in order
    std::string body;
    // A body still arriving while the request goes out, in place of `body` (see
    // body_pipe.hpp); sent with its length when known, else chunked. The transfer closes
    // its reading side when it ends. It cannot be sent twice, so a redirect of the
    // request fails.
    std::shared_ptr<BodyPipe> body_stream = {};
    // A progress limit of this request's own, when shorter than the client's (see
    // `ClientLimits::idle`); zero: the client's.
    std::chrono::milliseconds idle{0};
};

// The body limit of a client made without one of its own.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 64 * 1024 * 1024;

// A redirect a request followed on its way to its answer.
struct FollowedRedirect {
    unsigned status = 0;
    std::string target;  // as an error names it (RedirectRule::shown)

    bool operator==(const FollowedRedirect&) const = default;
};

struct Response {
    unsigned status = 0;
    Headers headers;  // of the final response, names as the server sent them
    // The redirects followed by hand before this answer, in order (see
    // `Redirects::SameOrigin`: every request of such a client, and every request other
    // than GET and HEAD); empty when the answer came from the URL the request was made for.
    std::vector<FollowedRedirect> redirects;
    std::string body;
    // Set when the response head arrived but the body could not be read completely
    // (the connection dropped, the time-out passed, the body limit was reached); `body`
    // then holds what arrived within the limit.
    std::optional<ErrorInfo> body_error;
    // An exchange made with `open`: the body as it arrives, in place of `body` and
    // `body_error` (a body that breaks off fails the stream). The transfer goes on until
    // the body has been taken to its end or the last copy of this handle is dropped,
    // which ends it.
    std::shared_ptr<BodyPipe> body_stream = {};

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
public:
    struct Pool;

    explicit HttpClient(std::shared_ptr<Pool> pool);

    // One exchange. Fails when no response head arrived: the URL does not parse, no
    // connection, a TLS failure, the time-out passed before the head. The error's text
    // is the HTTP library's own.
    runtime::Task<Result<Response>> send(Request request) const;
    // The same exchange, returning once the answer's head has arrived, its body to follow
    // through `body_stream`; fails as `send` does when no head arrived. While the reader
    // does not take the body, the transfer waits for it no longer than the progress limit.
    runtime::Task<Result<Response>> open(Request request) const;

    std::chrono::milliseconds timeout() const;

private:
    std::shared_ptr<Pool> pool_;
};

// Where a client's redirects may lead.
enum class Redirects {
    // Anywhere, but from https only to https.
    Anywhere,
    // Only to the scheme, host and port the request was made for (redirect_rule.hpp). A
    // redirect elsewhere ends the exchange before anything is sent there: it fails with
    // "refused a redirect to another scheme, host or port: {target}". What is a redirect
    // and where it leads is what libcurl read from the answer (its status, and the one
    // Location header it takes, resolved); nothing of a redirect's answer reaches the
    // caller. The request goes on as it was: the same method, headers and body. A
    // redirect that cannot keep it so fails the request, naming its status and target
    // (shown without user information, query or fragment): 301, 302 or 303 of anything
    // but GET or HEAD with "refused a redirect ({status}) to {target}: it would not send
    // the {method} request on as it was"; any redirect of a body sent as it arrived (it
    // cannot go twice) with "refused a redirect ({status}) to {target}: the {method}
    // request's body was sent as it arrived and cannot go again". More than ten fail with
    // "Maximum (10) redirects followed".
    SameOrigin,
};

struct ClientLimits {
    // The whole exchange, from connecting to the last body byte; zero: no such limit.
    std::chrono::nanoseconds total{0};
    // Longest time in which no byte of a body moves either way (checked about once a
    // second), which includes waiting for the answer; also the longest time to connect.
    // Zero: no such limit.
    std::chrono::nanoseconds idle{0};
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    Redirects redirects = Redirects::Anywhere;
};

// A new client with its own connection pool. Copies of the returned handle share the
// pool. Fails with "build http client" when the library cannot set itself up.
Result<HttpClient> http_client(const ClientLimits& limits);
// A client whose every exchange must end within `timeout`.
Result<HttpClient> http_client(std::chrono::nanoseconds timeout, std::size_t body_limit = DEFAULT_BODY_LIMIT);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a standard
// reason phrase.
std::string status_text(unsigned status);

}  // namespace morvane::http_client_factory
