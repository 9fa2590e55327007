#pragma once
// A stand-in for the control plane's HTTP API, served on the loopback interface (plain
// HTTP, or TLS with a certificate authority made at start). It checks the method, path,
// bearer key and content type of each call, records every request it receives, answers
// heartbeats from the host record and assignments the test sets, and can be scripted to
// fail: an error status with a long body, an empty or malformed body, a stall before or
// during the body, a body that never ends (fast or trickling), a dropped connection.
//
//   auto cp = ControlPlane::start({.api_key = "k"});
//   (*cp)->set_host(host);  (*cp)->set_assignments({...});
//   (*cp)->script(Answer::error(503, std::string(2000, 'x')));   // the next heartbeat fails
//   ... run the daemon against (*cp)->base_url() ...
//   auto seen = (*cp)->requests();
//
// Further endpoints are added with `add_route`. The server runs on a thread of its own,
// which the destructor stops and joins.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dpod_record/host.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::control_plane {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* HEARTBEAT_PATH = "/api/dpod/hosts/heartbeat";

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string target;
    Headers headers;  // in arrival order
    std::string body;
    std::size_t connection = 0;  // which connection carried it, counted from 1
    std::chrono::steady_clock::time_point received;

    std::optional<std::string> header(std::string_view name) const;
};

// How the double answers one request.
struct Answer {
    enum class Fault {
        None,
        StallBeforeHead,  // say nothing for `stall`, then close
        StallDuringBody,  // send the head and half the body, wait `stall`, then close
        Drop,             // close the connection without answering
        Endless,          // send the head, then `body` again and again, `stall` apart, until
                          // the client goes away; the head announces `announced_length` when
                          // set, else no length at all
        Raw,              // send `body` as the whole answer, status line and head included,
                          // byte for byte, then close
        Later,            // wait `stall` (other calls are answered meanwhile), then answer as
                          // `then` says at that time
    };

    unsigned status = 200;
    std::string content_type = "application/json";
    Headers headers;
    std::string body;
    Fault fault = Fault::None;
    std::chrono::milliseconds stall{0};
    // StallBeforeHead: once set, the stall ends (and the connection closes) before its time,
    // so that a test need not wait out a long stall once it has seen what it waited for.
    std::shared_ptr<const std::atomic<bool>> released;
    std::optional<std::uint64_t> announced_length;
    // The body goes in chunks rather than with its length (with StallDuringBody: half of it
    // as one chunk, never the last one).
    bool chunked = false;
    // Later: the answer, decided once the wait is over.
    std::function<Answer()> then;

    static Answer json(std::string body) {
        Answer a;
        a.body = std::move(body);
        return a;
    }
    static Answer error(unsigned status, std::string body) {
        Answer a;
        a.status = status;
        a.content_type = "text/plain";
        a.body = std::move(body);
        return a;
    }
    // Sends the call on to `location` with `status` (301, 302, 307, 308, ...).
    static Answer redirect(unsigned status, std::string location) {
        Answer a = error(status, "moved");
        a.headers.emplace_back("Location", std::move(location));
        return a;
    }
    static Answer stall_before_head(std::chrono::milliseconds d,
                                    std::shared_ptr<const std::atomic<bool>> released = nullptr) {
        Answer a;
        a.fault = Fault::StallBeforeHead;
        a.stall = d;
        a.released = std::move(released);
        return a;
    }
    static Answer stall_during_body(std::string body, std::chrono::milliseconds d) {
        Answer a;
        a.body = std::move(body);
        a.fault = Fault::StallDuringBody;
        a.stall = d;
        return a;
    }
    static Answer endless(std::string piece, std::chrono::milliseconds pause = {},
                          std::optional<std::uint64_t> announced_length = std::nullopt) {
        Answer a;
        a.body = std::move(piece);
        a.fault = Fault::Endless;
        a.stall = pause;
        a.announced_length = announced_length;
        return a;
    }
    // An answer written by hand, however oddly formed: "HTTP/1.1 307 ...\r\n...\r\n\r\n".
    static Answer raw(std::string bytes) {
        Answer a;
        a.body = std::move(bytes);
        a.fault = Fault::Raw;
        return a;
    }
    // A slow control plane: `then` decides the answer (a store takes the call) after `d`.
    static Answer later(std::chrono::milliseconds d, std::function<Answer()> then) {
        Answer a;
        a.fault = Fault::Later;
        a.stall = d;
        a.then = std::move(then);
        return a;
    }
    static Answer drop() {
        Answer a;
        a.fault = Fault::Drop;
        return a;
    }
};

class ControlPlane {
public:
    struct Options {
        std::string api_key = "test-api-key";
        bool tls = false;
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: any free port
        // False keeps request bodies out of `requests()` (for long uploads).
        bool record_bodies = true;
        // The Authorization header every request must carry, when not "Bearer {api_key}".
        std::optional<std::string> authorization = std::nullopt;
        // The WWW-Authenticate header a refusal for want of it carries ("Basic realm=..."):
        // an http client offers a login only for a scheme the server names. None: no header.
        std::optional<std::string> challenge = std::nullopt;
    };

    using Handler = std::function<Answer(const RecordedRequest&)>;

    static Result<std::unique_ptr<ControlPlane>> start(Options options);
    ~ControlPlane();
    ControlPlane(const ControlPlane&) = delete;
    ControlPlane& operator=(const ControlPlane&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;
    std::uint16_t port() const;
    const std::string& api_key() const;
    // The certificate authority that signed the server's certificate (TLS only).
    const std::string& ca_cert_pem() const;

    // What heartbeats are answered with.
    void set_host(dpod_record::DpodHost host);
    void set_assignments(std::vector<dpod_record::DpodHostAssignment> assignments);
    void set_builder_tunnel(std::optional<dpod_record::HomeBuilderTunnel> tunnel);
    void set_builder_publish(std::optional<dpod_record::HomeBuilderPublish> publish);

    // Answers for the next heartbeats, used up in order; afterwards heartbeats are
    // answered normally again.
    void script(Answer answer);

    // Serves `method` requests whose path starts with `path_prefix` (after the bearer key
    // check) with `handler`. Later routes win over earlier ones with the same prefix.
    void add_route(std::string method, std::string path_prefix, Handler handler);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests were recorded; false after `limit`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

    struct Impl;

private:
    explicit ControlPlane(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::control_plane
