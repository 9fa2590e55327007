#include "host_core/backup/relay.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <list>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "dpod_record/naming.hpp"
#include "host_core/backup/log.hpp"
#include "host_core/sha256.hpp"
#include "http_client_factory/body_pipe.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::backup {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// How long what a client still sends is read and dropped before the connection closes,
// so that it gets to read the answer rather than a reset: after a refused credential a
// little, briefly; after an answer that came before restic's whole body, longer.
constexpr std::chrono::seconds REFUSAL_DRAIN_LIMIT{1};
constexpr std::size_t REFUSAL_DRAIN_BYTES = 64 * 1024;
constexpr std::chrono::seconds EARLY_ANSWER_DRAIN_LIMIT{2};
constexpr std::size_t EARLY_ANSWER_DRAIN_BYTES = 16 * 1024 * 1024;
constexpr std::size_t DRAIN_CHUNK_BYTES = 16 * 1024;
constexpr std::size_t READ_BUFFER_BYTES = 1024 * 1024;
// Room for a head and what a client sends right behind it, until it shows the credential.
constexpr std::size_t UNTRUSTED_BUFFER_BYTES = 2 * RELAY_HEAD_LIMIT;
// Most of a body handed on in one piece; up to a megabyte of them wait for the control
// plane (see BodyPipe).
constexpr std::size_t BODY_PIECE_BYTES = 256 * 1024;
// An answer that ends within this much is answered whole, as it came; of a longer one this
// much is read before restic's response begins, and the rest handed on as it arrives.
constexpr std::size_t ANSWER_START_BYTES = 256 * 1024;
// Most of an answer written to restic in one piece.
constexpr std::size_t ANSWER_PIECE_BYTES = 256 * 1024;
// Pause before accepting again after a failed accept (out of descriptors, say).
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};

std::optional<std::string> visible_field(const http::request_header<>& header, http::field name) {
    auto it = header.find(name);
    if (it == header.end() || !visible_ascii(it->value())) return std::nullopt;
    return std::string(it->value());
}

}  // namespace

std::optional<BackupCall> relay_call(RelayRequest request) {
    std::string_view target = request.target;
    std::string_view path = target;
    std::string_view query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
    }
    if (path.empty()) path = "/";
    if (!path.starts_with('/')) return std::nullopt;
    path.remove_prefix(1);
    std::string_view id = path;
    std::string_view rest;
    if (auto slash = path.find('/'); slash != std::string_view::npos) {
        id = path.substr(0, slash);
        rest = path.substr(slash + 1);
    }
    if (!dpod_record::valid_environment_id(id)) return std::nullopt;

    BackupCall call;
    call.environment_id = std::string(id);
    call.method = std::move(request.method);
    call.path = std::string(rest);
    call.query = std::string(query);
    if (request.range && visible_ascii(*request.range)) call.range = std::move(*request.range);
    if (request.accept && visible_ascii(*request.accept) &&
        request.accept->find(REST_V2_MEDIA_TYPE) != std::string::npos) {
        call.accept = std::string(REST_V2_MEDIA_TYPE);
    }
    call.body = std::move(request.body);
    call.body_stream = std::move(request.body_stream);
    return call;
}

RelayResponse plain(unsigned status, std::string text) {
    RelayResponse response;
    response.status = status;
    response.body = std::move(text);
    return response;
}

RelayResponse relay_response(std::string_view method, BackupReply reply) {
    RelayResponse response;
    response.status = reply.status >= 100 && reply.status <= 999 ? reply.status : 502;
    if (reply.content_type) response.headers.emplace_back("content-type", std::move(*reply.content_type));
    if (reply.content_range) response.headers.emplace_back("content-range", std::move(*reply.content_range));
    if (method == "HEAD") {
        if (reply.length) {
            response.headers.emplace_back("content-length", std::move(*reply.length));
            response.explicit_length = true;
        }
    } else {
        response.body = std::move(reply.body);
        response.body_stream = std::move(reply.body_stream);
        response.body_length = reply.body_length;
    }
    return response;
}

Result<std::string> random_hex(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        char reason[256] = "no error text";
        if (auto code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
        return schema_error::fail(fmt::format("random bytes: {}", reason));
    }
    std::string hex;
    hex.reserve(2 * count);
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
    const std::string credential = fmt::format("{}:{}", user, password);
    std::string encoded(4 * ((credential.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(credential.data()),
                                  static_cast<int>(credential.size()));
    encoded.resize(static_cast<std::size_t>(n));
    return "Basic " + encoded;
}

// What every request of one relay shares: the listener, the expected credential, the
// way to the control plane and the open connections. Connections hold it too, so it
// outlives the Relay handle until the last connection ends.
struct Relay::Server {
    // One accepted connection.
    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
        // Its executor is the connection's strand, where its task runs; the stream is
        // touched only there.
        beast::tcp_stream stream;
        // A request with the credential came on it: it is restic's, and never evicted.
        std::atomic<bool> trusted{false};
        // Evicted, its close on the way (touched on the server's strand only).
        bool closing = false;
    };

    Server(asio::any_io_executor strand, std::string expected_authorization, BackupProxy proxy, RelayLimits limits,
           std::shared_ptr<RelayCalls> calls)
        : strand(strand), acceptor(strand), room(strand), expected_authorization(std::move(expected_authorization)),
          proxy(std::move(proxy)), limits(limits), calls(std::move(calls)) {}

    asio::any_io_executor strand;  // the accept loop's; the members below are touched only there
    tcp::acceptor acceptor;
    asio::steady_timer room;  // the accept loop waits on it for a connection to end
    std::list<std::shared_ptr<Connection>> connections;  // oldest first
    const std::string expected_authorization;
    const BackupProxy proxy;
    const RelayLimits limits;
    const std::shared_ptr<RelayCalls> calls;  // may be null
    std::atomic<bool> serving{true};

    bool authorized(const std::optional<std::string>& given) const {
        if (!given || !visible_ascii(*given) || given->size() != expected_authorization.size()) return false;
        return CRYPTO_memcmp(given->data(), expected_authorization.data(), given->size()) == 0;
    }

    std::size_t open_connections() const {
        return static_cast<std::size_t>(
            std::ranges::count_if(connections, [](const auto& c) { return !c->closing; }));
    }

    bool has_untrusted() const {
        return std::ranges::any_of(connections, [](const auto& c) { return !c->closing && !c->trusted; });
    }

    // Closes the oldest connection that has not shown the credential; false when there
    // is none.
    bool evict_oldest_untrusted() {
        for (auto& c : connections) {
            if (c->closing || c->trusted) continue;
            c->closing = true;
            // Spared should its credential have come meanwhile: it is restic's then, and
            // the cap is passed by one until it ends.
            asio::post(c->stream.get_executor(), [c] {
                if (!c->trusted) c->stream.close();
            });
            return true;
        }
        return false;
    }

    void forget(const std::shared_ptr<Connection>& connection) {
        connections.remove(connection);
        room.cancel();
    }
};

namespace {

using Connection = Relay::Server::Connection;
using http_client_factory::BodyPipe;

// Reads the start of a streamed reply into its `body`: the whole body when it ends within
// ANSWER_START_BYTES (the stream is then dropped, and the reply answered like one read
// whole), else that much. The reply to a HEAD request is read to its end and its body
// dropped: restic gets none, but a body that breaks off still fails the call.
Task<Status> read_answer_start(BackupReply& reply, bool head_request) {
    BodyPipe& body = *reply.body_stream;
    for (;;) {
        if (!head_request && reply.body.size() >= ANSWER_START_BYTES) co_return Status{};
        auto piece = co_await body.take(head_request ? ANSWER_PIECE_BYTES : ANSWER_START_BYTES - reply.body.size());
        switch (piece.outcome) {
            case BodyPipe::Read::Failed: co_return std::unexpected(reply_body_failure(body));
            case BodyPipe::Read::End: reply.body_stream.reset(); co_return Status{};
            case BodyPipe::Read::Bytes:
                if (!head_request) reply.body += piece.bytes;
                break;
        }
    }
}

// A request body, read to its end: "read upload body" around why it broke off.
Task<Result<std::string>> read_whole(BodyPipe& pipe) {
    std::string body;
    for (;;) {
        auto piece = co_await pipe.take(BODY_PIECE_BYTES);
        switch (piece.outcome) {
            case BodyPipe::Read::Failed:
                co_return std::unexpected(schema_error::context_error(
                    schema_error::error_info(pipe.failure().value_or("the body broke off")), "read upload body"));
            case BodyPipe::Read::End: co_return body;
            case BodyPipe::Read::Bytes: body += piece.bytes; break;
        }
    }
}

void log_failure(const ErrorInfo& error) {
    MORVANE_LOG(log_init::Level::Warn, "backup relay request failed", {{"error", error}});
}

// An answer handed on as it arrived broke off: logged, and kept as the call's failure.
void broke_off(const RelayResponse& answer, const ErrorInfo& error) {
    log_failure(error);
    if (answer.broke_off) answer.broke_off(error);
}

// An upload, counted by RelayCalls as under way from its start until it ends, however it
// ends (the call's coroutine may be dropped midway).
class UploadUnderWay {
public:
    UploadUnderWay(std::shared_ptr<RelayCalls> calls, const RelayedCall& call)
        : calls_(std::move(calls)), environment_id_(call.environment_id) {
        calls_->upload_started(call);
    }
    UploadUnderWay(const UploadUnderWay&) = delete;
    UploadUnderWay& operator=(const UploadUnderWay&) = delete;
    ~UploadUnderWay() { calls_->upload_ended(environment_id_); }

private:
    std::shared_ptr<RelayCalls> calls_;
    std::string environment_id_;
};

// The uploads that are read back before restic hears that they are stored: every object of
// a repository but its locks.
bool confirmed_kind(std::string_view path) {
    if (path == "config") return true;
    for (const std::string_view kind : {"keys/", "data/", "index/", "snapshots/"}) {
        if (path.starts_with(kind) && path.size() > kind.size()) return true;
    }
    return false;
}

// The name of an object that restic names by the SHA-256 of its bytes, as hex: a key, a
// pack, an index or snapshot file (not the config file).
std::optional<std::string_view> digest_name(std::string_view path) {
    for (const std::string_view kind : {"keys/", "data/", "index/", "snapshots/"}) {
        if (path.starts_with(kind)) return path.substr(kind.size());
    }
    return std::nullopt;
}

// Most of a failed read-back's body kept for its description.
constexpr std::size_t READ_BACK_FAILURE_BYTES = 4 * FAILED_ANSWER_BODY_CHARS;

// Why the control plane's store does not hold the upload of `path` as restic sent it, when
// it does not: `bytes` (the upload read whole) when they were kept, else its `length`.
//
// An upload is confirmed before restic hears that it is stored, not after restic ends:
// restic 0.14 writes an index file only once each pack it names was answered as stored,
// and a snapshot only once its index files were, so nothing in the store can name an
// object that was not read back, at whatever moment the run stops (a crash, a kill), and
// another backup of the environment that loads an index file meanwhile never counts on a
// pack the store lacks. A pack answered 200 by something in between and never stored is
// answered to restic as a failure: restic removes what it uploaded and tries again (up to
// ten times in about 45 s), and a fault that passes heals, while one that lasts fails the
// run within that time.
//
// The read-back is a GET of the object, and what it confirms is what the store gives back,
// not what it says about the object: a store (or something in between) may answer HEAD
// from its metadata with the length uploaded for an object it never kept, or kept with
// other bytes. restic names each key, pack, index and snapshot file by the SHA-256 of its
// bytes, so the body, hashed as it streams (no pack is held whole), must be as long as
// the upload and hash to the object's name. The config file is compared by its bytes:
// another repository's config file is as long as this run's, and its name says nothing.
// Reading each pack back costs a first backup of 96 MiB (22 packs) about 8% more time than
// asking for its length did: medians of 5.5 s against 6.0 s, over 8 runs of each taken in
// turns on one loaded machine with a debug build. Each read-back holds a piece of the pack
// at a time, never the pack, and fails once none of it moved for `stall`: a control plane
// that holds the read without answering then costs each try of restic's that long, not the
// whole call's limit.
Task<std::optional<std::string>> not_held(const BackupProxy& proxy, const std::string& environment_id,
                                          const std::string& path, std::optional<std::uint64_t> length,
                                          const std::optional<std::string>& bytes, std::chrono::milliseconds stall) {
    const bool compare_bytes = path == "config" && bytes;
    BackupCall call;
    call.environment_id = environment_id;
    call.method = "GET";
    call.path = path;
    call.streamed_answer = !compare_bytes;
    call.stall = stall;
    auto reply = co_await proxy(call);
    const auto call_failed = [&](const ErrorInfo& error) {
        return fmt::format("the control plane call GET {} failed: {}", path, error.display());
    };
    if (!reply) co_return call_failed(reply.error());
    if (!reply->redirects.empty() || reply->status != 200) {
        // Enough of the answer to say what it was; the rest is dropped with the stream.
        std::string start = std::move(reply->body);
        while (reply->body_stream && start.size() < READ_BACK_FAILURE_BYTES) {
            auto piece = co_await reply->body_stream->take(READ_BACK_FAILURE_BYTES - start.size());
            if (piece.outcome != BodyPipe::Read::Bytes) break;
            start += piece.bytes;
        }
        co_return answer_description(call.method, path, reply->status, start, reply->redirects);
    }
    if (compare_bytes) {
        if (reply->body != *bytes) co_return fmt::format("it holds other bytes there than the {} uploaded", bytes->size());
        co_return std::nullopt;
    }
    Sha256 digest;
    std::uint64_t held = 0;
    // False once the body is longer than the upload: the rest is not read.
    const auto add = [&](std::string_view piece) {
        held += piece.size();
        digest.update(piece);
        return !length || held <= *length;
    };
    bool longer = !add(reply->body);
    while (!longer && reply->body_stream) {
        auto piece = co_await reply->body_stream->take(ANSWER_PIECE_BYTES);
        if (piece.outcome == BodyPipe::Read::Failed) co_return call_failed(reply_body_failure(*reply->body_stream));
        if (piece.outcome == BodyPipe::Read::End) break;
        longer = !add(piece.bytes);
    }
    if (longer) co_return fmt::format("it holds more than the {} bytes uploaded there", *length);
    if (length && held != *length) co_return fmt::format("it holds {} bytes there, not the {} uploaded", held, *length);
    if (const auto name = digest_name(path); name && digest.hex() != *name) {
        co_return fmt::format("it holds other bytes there than the {} uploaded", held);
    }
    co_return std::nullopt;
}

Task<RelayResponse> handle(std::shared_ptr<Relay::Server> server, RelayRequest request) {
    const std::string method = request.method;
    auto call = relay_call(std::move(request));
    if (!call) co_return plain(404, "not a restic repository path");
    // An answer may be of any size: a pack, or a tree blob as large as its directory.
    call->streamed_answer = true;
    const std::string environment_id = call->environment_id, path = call->path, range = call->range;
    const auto length = call->body_stream ? call->body_stream->length() : std::optional<std::uint64_t>(call->body.size());
    const RelayedCall relayed{
        .environment_id = environment_id, .method = method, .path = path, .range = range, .length = length};
    // A removal or upload that a listing restic may have been short of decided.
    if (server->calls) {
        if (auto refused = server->calls->refusal(relayed)) {
            co_return plain(409, "morvane-hostd refused the call: " + *refused);
        }
    }
    // An upload that makes a repository is read whole before it goes on, so that the run
    // can tell its own config file and key in the store from another's by their bytes.
    std::optional<std::string> whole_body;
    if (method == "POST" && call->body_stream && length && *length <= UPLOAD_BYTES_KEPT &&
        (path == "config" || path.starts_with("keys/"))) {
        auto body = co_await read_whole(*call->body_stream);
        if (!body) {
            log_failure(body.error());
            if (server->calls) server->calls->failed(relayed, body.error());
            co_return plain(502, "backup relay request failed");
        }
        call->body_stream.reset();
        call->body = *body;
        whole_body = std::move(*body);
    }
    RelayedCall sent = relayed;
    if (whole_body) sent.body = *whole_body;
    // Under way from here: a run that settles what an `init` left waits until no upload of
    // the environment is, so that it never reads the note while one is being noted.
    std::optional<UploadUnderWay> under_way;
    if (server->calls && method == "POST") under_way.emplace(server->calls, sent);
    // A key or config file that a run notes is noted before the store may hold it
    // (init_note.hpp).
    if (server->calls && method == "POST" && (path == "config" || path.starts_with("keys/"))) {
        if (auto note = server->calls->upload_note(environment_id)) {
            Status noted = schema_error::fail("the upload was not read whole to be noted");
            if (whole_body) {
                auto write_note = [note = std::move(note), path, bytes = *whole_body] { return note(path, bytes); };
                noted = co_await runtime::spawn_blocking(std::move(write_note));
            }
            if (!noted) {
                const auto description = fmt::format("the upload of {} was not sent on: it could not be noted: {}",
                                                     path, noted.error().display());
                log_failure(schema_error::error_info(description));
                server->calls->failed(relayed, schema_error::error_info(description));
                co_return plain(502, description);
            }
        }
    }
    const auto sent_at = std::chrono::steady_clock::now();
    auto reply = co_await server->proxy(std::move(*call));
    // How long the control plane took to take the upload and answer.
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at);
    if (reply && reply->body_stream) {
        auto started = co_await read_answer_start(*reply, method == "HEAD");
        if (!started) reply = std::unexpected(std::move(started.error()));
    }
    if (!reply) {
        log_failure(reply.error());
        if (server->calls) server->calls->failed(sent, reply.error());
        co_return plain(502, "backup relay request failed");
    }
    if (method == "POST" && reply->redirects.empty() && reply->status >= 200 && reply->status <= 299 &&
        confirmed_kind(path)) {
        // A control plane that took long to store the object (one that reads it whole before it
        // answers, say) may take as long to give it back before its first byte.
        const auto stall = std::max(server->limits.read_back_stall, 2 * took);
        if (auto why = co_await not_held(server->proxy, environment_id, path, length, whole_body, stall)) {
            const auto description = fmt::format("the control plane answered POST {} with {}, but its store does not "
                                                 "hold it as uploaded: {}",
                                                 path, http_client_factory::status_text(reply->status), *why);
            log_failure(schema_error::error_info(description));
            if (server->calls) server->calls->unconfirmed(sent, description);
            co_return plain(502, description);
        }
    }
    if (server->calls) server->calls->answered(sent, reply->status, reply->body, reply->redirects);
    const bool streamed = reply->body_stream != nullptr;
    auto response = relay_response(method, std::move(*reply));
    if (server->calls && streamed) {
        response.broke_off = [calls = server->calls, environment_id, method, path, range](const ErrorInfo& error) {
            calls->failed({.environment_id = environment_id, .method = method, .path = path, .range = range}, error);
        };
    }
    co_return response;
}

template <class Body>
void set_head(http::response<Body>& res, const RelayResponse& response, unsigned version, bool keep_alive) {
    res.version(version);
    res.result(response.status);
    for (const auto& [name, value] : response.headers) res.set(name, value);
    res.keep_alive(keep_alive);
}

Result<http::response<http::string_body>> to_http(RelayResponse response, unsigned version, bool keep_alive) {
    return schema_error::catch_errors("build relay response", [&] {
        http::response<http::string_body> res;
        set_head(res, response, version, keep_alive);
        res.body() = std::move(response.body);
        if (!response.explicit_length) res.prepare_payload();
        return res;
    });
}

// The head of an answer whose body is still arriving, framed so that one cut short shows:
// with the length the control plane announced, else chunked. (HTTP/1.0 knows neither; its
// body ends with the connection.) A status that allows no body is refused, as it is for
// an answer read whole.
Result<http::response<http::buffer_body>> streamed_head(const RelayResponse& response, unsigned version,
                                                        bool& keep_alive) {
    return schema_error::catch_errors("build relay response", [&] {
        const auto status = static_cast<http::status>(response.status);
        if (http::to_status_class(status) == http::status_class::informational ||
            status == http::status::no_content || status == http::status::not_modified) {
            throw std::invalid_argument("invalid response body");
        }
        if (!response.body_length && version < 11) keep_alive = false;
        http::response<http::buffer_body> res;
        set_head(res, response, version, keep_alive);
        if (response.body_length) {
            res.content_length(*response.body_length);
        } else {
            res.chunked(version >= 11);
        }
        return res;
    });
}

// Writes an answer whose body is still arriving: the head, the start already read, then
// the rest piece by piece as it comes, each piece within the write limit. When the body
// breaks off, or turns out longer or shorter than announced, it logs why and stops short
// of the end (no last chunk, fewer bytes than announced): the connection must then close.
// True when the whole answer went out.
Task<bool> write_streamed(beast::tcp_stream& stream, http::response<http::buffer_body>& res, RelayResponse answer,
                          const RelayLimits& limits) {
    http::response_serializer<http::buffer_body> serializer(res);
    res.body().data = nullptr;
    res.body().more = true;
    stream.expires_after(limits.write);
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, as_result); ec) co_return false;

    BodyPipe& rest = *answer.body_stream;
    std::string piece = std::move(answer.body);
    std::uint64_t sent = 0;
    for (;;) {
        if (!piece.empty()) {
            if (answer.body_length && piece.size() > *answer.body_length - sent) {
                broke_off(answer, schema_error::error_info(
                    fmt::format("the answer is longer than the {} bytes announced", *answer.body_length)));
                co_return false;
            }
            sent += piece.size();
            res.body().data = piece.data();
            res.body().size = piece.size();
            stream.expires_after(limits.write);
            auto [ec, n] = co_await http::async_write(stream, serializer, as_result);
            if (ec && ec != http::error::need_buffer) co_return false;
        }
        auto next = co_await rest.take(ANSWER_PIECE_BYTES);
        if (next.outcome == BodyPipe::Read::End) break;
        if (next.outcome == BodyPipe::Read::Failed) {
            broke_off(answer, reply_body_failure(rest));
            co_return false;
        }
        piece = std::move(next.bytes);
    }
    if (answer.body_length && sent != *answer.body_length) {
        broke_off(answer, schema_error::error_info(
            fmt::format("the answer ended after {} of the {} bytes announced", sent, *answer.body_length)));
        co_return false;
    }
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    stream.expires_after(limits.write);
    auto [ec, n] = co_await http::async_write(stream, serializer, as_result);
    co_return !ec;
}

// Writes `answer` to restic; true when all of it went out. `keep_alive` turns false when
// the connection cannot carry another request after it.
Task<bool> respond(beast::tcp_stream& stream, RelayResponse answer, unsigned version, bool& keep_alive,
                   const RelayLimits& limits) {
    if (answer.body_stream) {
        auto head = streamed_head(answer, version, keep_alive);
        if (head) co_return co_await write_streamed(stream, *head, std::move(answer), limits);
        answer = plain(502, "invalid relay response");
    }
    auto res = to_http(std::move(answer), version, keep_alive);
    if (!res) res = to_http(plain(502, "invalid relay response"), version, keep_alive);
    if (res->need_eof()) keep_alive = false;
    stream.expires_after(limits.write);
    auto [ec, n] = co_await http::async_write(stream, *res, as_result);
    co_return !ec;
}

// Reads and drops what the client still sends, at most `bytes` and for at most `limit`.
Task<void> drain(beast::tcp_stream& stream, std::size_t bytes, std::chrono::steady_clock::duration limit) {
    std::vector<char> sink(DRAIN_CHUNK_BYTES);
    std::size_t total = 0;
    stream.expires_after(limit);
    while (total < bytes) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_result);
        if (ec) break;
        total += n;
    }
}

// Answers with `text` and closes the connection. What the client sends meanwhile is read
// and dropped for a while, so that it gets to read the answer rather than a reset.
Task<void> refuse(beast::tcp_stream& stream, unsigned version, unsigned status, std::string text,
                  std::chrono::steady_clock::duration write_limit, std::size_t drain_bytes,
                  std::chrono::steady_clock::duration drain_limit) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.keep_alive(false);
    res.body() = std::move(text);
    res.prepare_payload();
    stream.expires_after(write_limit);
    auto [ec, n] = co_await http::async_write(stream, res, as_result);
    if (ec) co_return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain(stream, drain_bytes, drain_limit);
}

Task<void> refuse_unauthorized(beast::tcp_stream& stream, unsigned version, const RelayLimits& limits) {
    return refuse(stream, version, 401, "unauthorized", limits.head, REFUSAL_DRAIN_BYTES, REFUSAL_DRAIN_LIMIT);
}

// Hands the body of the request whose head `parser` has read on to `pipe`, as it comes.
// False when it broke off: restic paused longer than `idle` or went away (the transfer
// then fails), or the transfer ended before the body did.
Task<bool> forward_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                        http::request_parser<http::buffer_body>& parser, BodyPipe& pipe,
                        std::chrono::milliseconds idle) {
    // Should this task be dropped (the runtime ends) before the body is, the transfer must
    // not wait for the rest.
    struct Abandon {
        BodyPipe& pipe;
        bool ended = false;
        ~Abandon() {
            if (!ended) pipe.fail("the relay stopped");
        }
    } abandon{pipe};
    while (!parser.is_done()) {
        std::string piece;
        piece.resize_and_overwrite(BODY_PIECE_BYTES, [](char*, std::size_t n) { return n; });
        auto& body = parser.get().body();
        body.data = piece.data();
        body.size = piece.size();
        stream.expires_after(idle);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, as_result);
        // Waiting for the control plane to take a piece is no pause of restic's.
        stream.expires_never();
        if (ec && ec != http::error::need_buffer) {
            abandon.ended = true;
            pipe.fail(fmt::format("read from restic: {}", ec.message()));
            co_return false;
        }
        piece.resize(piece.size() - body.size);
        if (piece.empty()) continue;
        if (!co_await pipe.write(std::move(piece))) {
            abandon.ended = true;
            co_return false;
        }
    }
    abandon.ended = true;
    pipe.finish();
    co_return true;
}

// Serves the requests of one connection. Until a request shows the credential the
// connection holds no more than a head's worth of memory and no longer than the head
// limit; the credential is checked before any of the body is read.
Task<void> serve_connection(std::shared_ptr<Relay::Server> server, std::shared_ptr<Connection> connection) {
    const RelayLimits& limits = server->limits;
    beast::tcp_stream& stream = connection->stream;
    beast::flat_buffer buffer;
    buffer.max_size(UNTRUSTED_BUFFER_BYTES);
    stream.expires_after(limits.head);
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(RELAY_HEAD_LIMIT);
        // Read only once the credential is known, and then of any size: it is streamed on.
        parser.body_limit(boost::none);
        auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, as_result);
        if (head_ec) break;
        const auto& head = parser.get();
        const unsigned version = head.version();
        if (!server->authorized(visible_field(head, http::field::authorization))) {
            co_await refuse_unauthorized(stream, version, limits);
            co_return;
        }
        if (!connection->trusted) {
            connection->trusted = true;
            // Reads are as large as the buffer's free room: a small buffer would take a
            // pack upload 512 bytes at a time.
            buffer.max_size(std::numeric_limits<std::size_t>::max());
            buffer.reserve(READ_BUFFER_BYTES);
        }
        if (beast::iequals(head[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            stream.expires_after(limits.write);
            auto [ec, n] = co_await http::async_write(stream, go_on, as_result);
            if (ec) break;
        }
        // The control-plane call has a time limit of its own.
        stream.expires_never();

        std::shared_ptr<BodyPipe> pipe;
        if (parser.chunked()) {
            pipe = std::make_shared<BodyPipe>(std::nullopt);
        } else if (auto length = parser.content_length(); length && *length > 0) {
            pipe = std::make_shared<BodyPipe>(*length);
        }
        bool keep_alive = head.keep_alive();
        RelayRequest request{
            .method = std::string(head.method_string()),
            .target = std::string(head.target()),
            .authorization = visible_field(head, http::field::authorization),
            .range = visible_field(head, http::field::range),
            .accept = visible_field(head, http::field::accept),
            .body = {},
            .body_stream = pipe,
        };
        RelayResponse answer;
        bool whole = true;
        if (pipe) {
            using namespace asio::experimental::awaitable_operators;
            std::tie(answer, whole) = co_await (handle(server, std::move(request)) &&
                                                forward_body(stream, buffer, parser, *pipe, limits.body_idle));
        } else {
            answer = co_await handle(server, std::move(request));
        }
        // What is left of a body that was not read to its end cannot be told from the next
        // request: answer, and close.
        if (!whole) keep_alive = false;
        const bool sent = co_await respond(stream, std::move(answer), version, keep_alive, limits);
        if (sent && !whole) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_await drain(stream, EARLY_ANSWER_DRAIN_BYTES, EARLY_ANSWER_DRAIN_LIMIT);
        }
        if (!sent || !keep_alive) break;
        stream.expires_after(limits.keep_alive);
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

Task<void> accept_loop(std::shared_ptr<Relay::Server> server) {
    auto wait_for_room = [](Relay::Server& server) -> Task<void> {
        server.room.expires_at(asio::steady_timer::time_point::max());
        co_await server.room.async_wait(as_result);
    };
    while (server->acceptor.is_open()) {
        // Every slot held by restic: accept nothing until one of its connections ends.
        if (server->open_connections() >= server->limits.connections && !server->has_untrusted()) {
            co_await wait_for_room(*server);
            continue;
        }
        auto strand = runtime::task_executor();
        auto [ec, socket] = co_await server->acceptor.async_accept(strand, as_result);
        if (ec) {
            if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) break;
            if (ec == asio::error::connection_aborted) continue;
            // Out of descriptors and the like: the connection waits in the backlog; try
            // again shortly instead of spinning.
            co_await runtime::sleep_for(ACCEPT_RETRY);
            continue;
        }
        // Room for it: push out the oldest connection without the credential or, when all
        // of them have shown it since the check above, leave this one unserved until one
        // of those ends.
        while (server->open_connections() >= server->limits.connections && server->acceptor.is_open()) {
            if (server->evict_oldest_untrusted()) break;
            co_await wait_for_room(*server);
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        server->connections.push_back(connection);
        asio::co_spawn(strand, serve_connection(server, connection), [server, connection](std::exception_ptr failure) {
            asio::post(server->strand, [server, connection] { server->forget(connection); });
            if (failure) runtime::detail::report_task_failure("backup relay connection", failure);
        });
    }
    server->serving = false;
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::start(BackupProxy proxy, RelayLimits limits, std::shared_ptr<RelayCalls> calls) {
    auto password = random_hex(16);
    if (!password) return std::unexpected(std::move(password.error()));
    auto server = std::make_shared<Server>(runtime::task_executor(), basic_authorization(RELAY_USER, *password),
                                           std::move(proxy), limits, std::move(calls));
    auto bound = schema_error::catch_errors("bind backup relay", [&] {
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        server->acceptor.open(endpoint.protocol());
        server->acceptor.bind(endpoint);
        server->acceptor.listen();
    });
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto local = schema_error::catch_errors("backup relay address", [&] { return server->acceptor.local_endpoint(); });
    if (!local) return std::unexpected(std::move(local.error()));

    std::weak_ptr<Server> handle = server;
    asio::co_spawn(server->strand, accept_loop(server), [handle](std::exception_ptr failure) {
        if (auto server = handle.lock()) server->serving = false;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                MORVANE_LOG(log_init::Level::Warn, "backup relay stopped", {{"error", std::string_view(e.what())}});
            } catch (...) {
                MORVANE_LOG(log_init::Level::Warn, "backup relay stopped", {{"error", std::string_view("unknown failure")}});
            }
        }
    });
    return std::unique_ptr<Relay>(new Relay(std::move(*password), local->port(), handle));
}

Relay::Relay(std::string password, std::uint16_t port, std::weak_ptr<Server> server)
    : user_(RELAY_USER), password_(std::move(password)), port_(port), server_(std::move(server)) {}

Relay::~Relay() { stop(); }

void Relay::stop() {
    auto server = server_.lock();
    if (!server) return;
    asio::post(server->strand, [server] {
        beast::error_code ignored;
        server->acceptor.close(ignored);
        server->room.cancel();
    });
}

bool Relay::serving() const {
    auto server = server_.lock();
    return server && server->serving.load();
}

std::string Relay::repository(std::string_view environment_id) const {
    return fmt::format("rest:http://{}:{}@127.0.0.1:{}/{}/", user_, password_, port_, environment_id);
}

}  // namespace morvane::host_core::backup
