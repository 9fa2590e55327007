#pragma once
// The backup relay: an HTTP/1.1 server on 127.0.0.1 that restic reaches as its REST
// repository "rest:http://hostd:{password}@127.0.0.1:{port}/{environment id}/". Each
// request that carries the relay's Basic credential becomes one call of the control
// plane's backup proxy, and the proxy's answer becomes restic's response.
//
// The password is drawn afresh for every relay (16 random bytes as hex) and compared in
// constant time. Dropping the `Relay` closes its listener; connections already accepted
// finish on their own.
//
// Every user of the machine can reach the relay, and only restic knows the credential,
// so what a connection may cost is decided before its credential is known: the
// credential is checked on the request head, before any of the body is read (a missing
// or wrong one gets 401 and the connection closes); a head has a time limit and a size
// limit; the number of open connections is capped (see `RelayLimits`). A body is read
// only for a request that carries the credential, and then of any size: restic writes a
// directory's listing as one tree blob, which grows with the directory and has no upper
// bound. It is streamed on to the control plane as it comes, a bounded amount at a time,
// and may pause only so long. The control plane's answer comes back the same way: one
// that ends within its first 256 KiB is answered whole, with its length; a longer one is
// handed on as it arrives, with the length the control plane announced (else chunked), and
// the connection closes should it break off, so that restic never takes a cut answer for
// a whole one. An upload of a repository's object (all but its locks) that the control plane
// answers 2xx is read back from the store before restic hears of it, and one the store does
// not hold as sent is answered to restic as a failure (see `not_held` in relay.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_core/backup/proxy.hpp"
#include "host_core/backup/relay_calls.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

using runtime::Task;

inline constexpr std::string_view RELAY_USER = "hostd";

// Largest request head (request line and header fields); above it the connection closes.
inline constexpr std::uint32_t RELAY_HEAD_LIMIT = 8 * 1024;

// What one client may hold of the relay.
struct RelayLimits {
    // Connections open at once. A new connection beyond it closes the oldest one that has
    // not shown the credential yet; when every open one has, new ones wait to be accepted.
    std::size_t connections = 128;
    // From accepting a connection to the end of its first request head.
    std::chrono::milliseconds head = std::chrono::seconds(10);
    // Longest pause while a request body comes in. (Waiting while the control plane takes
    // the body more slowly than restic sends it is no pause: that call has a progress
    // limit of its own.)
    std::chrono::milliseconds body_idle = std::chrono::seconds(60);
    // How long a connection with the credential may wait for its next request: longer
    // than the 90 s for which restic keeps an idle connection, so restic closes first.
    std::chrono::milliseconds keep_alive = std::chrono::seconds(120);
    // Writing one response to a client with the credential; of an answer handed on as it
    // arrives, each piece of it, so that only a client that stops reading is cut off.
    std::chrono::milliseconds write = std::chrono::seconds(300);
    // Longest time in which no byte of the relay's read-back of an upload moves (its answer
    // still to come, or paused), or twice the time the control plane took to take the upload
    // and answer, when that is longer. The store has just taken the object: a read of it that
    // stalls fails the upload then, not after the 300 s any other call may wait, which
    // restic's retries of each upload would multiply. A slow read that keeps moving runs on.
    std::chrono::milliseconds read_back_stall = std::chrono::seconds(30);
};

// A request as the relay's handler sees it.
struct RelayRequest {
    std::string method;  // as received ("GET", "HEAD", ...)
    std::string target;  // path and query
    std::optional<std::string> authorization;
    std::optional<std::string> range;
    std::optional<std::string> accept;
    std::string body;
    // The body as it comes in, in place of `body`: the relay hands on every body this way.
    std::shared_ptr<http_client_factory::BodyPipe> body_stream = {};
};

// The response the handler gives restic.
struct RelayResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // content-type, content-range, content-length
    std::string body;
    // True when `headers` carries the content-length (a HEAD answer); otherwise the
    // length is the body's.
    bool explicit_length = false;
    // An answer still arriving: `body` is its start, this the rest, and `body_length` the
    // whole body's length when the control plane announced it.
    std::shared_ptr<http_client_factory::BodyPipe> body_stream = {};
    std::optional<std::uint64_t> body_length = {};
    // Told why, should such an answer break off before its end.
    std::function<void(const ErrorInfo&)> broke_off = {};
};

// The call a request stands for, or nullopt when its path names no repository
// ("/{valid environment id}" with or without more after a '/').
std::optional<BackupCall> relay_call(RelayRequest request);

// restic's response for the proxy's reply to a request of `method`.
RelayResponse relay_response(std::string_view method, BackupReply reply);

// A response with `status` and `text` as its body.
RelayResponse plain(unsigned status, std::string text);

// `count` random bytes as lower-case hex; fails with "random bytes: {}".
Result<std::string> random_hex(std::size_t count);

// "Basic " and the base64 of "user:password".
std::string basic_authorization(std::string_view user, std::string_view password);

class Relay {
public:
    // Binds 127.0.0.1 on a port the system picks and starts serving. Failures: "random
    // bytes: {}", "bind backup relay", "backup relay address". Called on the runtime.
    // What the control plane answers to each call is recorded in `calls`, when given.
    static Result<std::unique_ptr<Relay>> start(BackupProxy proxy, RelayLimits limits = {},
                                                std::shared_ptr<RelayCalls> calls = nullptr);

    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // "rest:http://hostd:{password}@127.0.0.1:{port}/{environment_id}/".
    std::string repository(std::string_view environment_id) const;

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    std::uint16_t port() const { return port_; }
    // False once the server task has ended; such a relay is started afresh on next use.
    bool serving() const;
    // Closes the listener, which ends the server task; accepted connections finish.
    void stop();

    struct Server;

private:
    Relay(std::string password, std::uint16_t port, std::weak_ptr<Server> server);

    std::string user_;
    std::string password_;
    std::uint16_t port_ = 0;
    // The server belongs to its own task, so that it goes with the runtime even when
    // this handle outlives it.
    std::weak_ptr<Server> server_;
};

}  // namespace morvane::host_core::backup
