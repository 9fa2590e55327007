// The control plane's answers on their way back to restic through the relay: of any size,
// with the status and head fields a whole answer has; never passed on as whole when they
// broke off; ended only by a lack of progress; and held a bounded part at a time, however
// slowly restic reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/relay.hpp"
#include "host_core/backup/relay_client.hpp"
#include "http_client_factory/http_client.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using control_plane::Answer;
using std::chrono::milliseconds;
using test::ControlPlanePeer;
using test::credential_field;
using test::must;
using test::parse_response;
using test::RawClient;
using test::request_head;
using test::ScratchDir;

constexpr std::size_t MIB = 1024 * 1024;

// Puts an object straight into the store's repository of `environment`.
void store_object(const ControlPlanePeer& peer, const std::string& environment, const std::string& name,
                  const std::string& bytes) {
    test::write_file(peer.store.repository(environment) / "data" / name.substr(0, 2) / name, bytes);
}

// What a GET (with these further head fields) gets back through the relay, read until the
// relay closes the connection.
runtime::Task<RawClient::Read> get(const Relay& relay, const std::string& target, const std::string& fields = {}) {
    auto client = co_await RawClient::connect(relay.port());
    co_await client.send(request_head("GET", target, credential_field(relay) + "Connection: close\r\n" + fields));
    co_return co_await client.read_until_closed(std::chrono::seconds(120));
}

TEST(BackupRelayAnswers, AnObjectLargerThan64MiBComesBackWholeWithTheHeadOfAWholeAnswer) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    // Past the 64 MiB an answer was once read whole up to, and no round number.
    const std::string large = test::random_bytes(64 * MIB + 5 * MIB + 8, 70);
    const std::string large_name(64, 'a'), small_name(64, 'b');
    store_object(peer, "e1", large_name, large);
    store_object(peer, "e1", small_name, "a small object");

    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy()));
        auto small = parse_response((co_await get(*relay, "/e1/data/" + small_name)).text);
        EXPECT_TRUE(small.whole && small.status == 200 && small.body == "a small object") << small.head_text;
        // Byte for byte the head an answer read whole has, with the length of its own body,
        // and then exactly the object.
        std::string expected_head = small.head_text;
        expected_head.replace(expected_head.find("Content-Length: 14"), 18,
                              fmt::format("Content-Length: {}", large.size()));
        auto whole = co_await get(*relay, "/e1/data/" + large_name);
        const std::string_view text = whole.text;
        EXPECT_TRUE(whole.closed);
        EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
        EXPECT_TRUE(text.substr(expected_head.size()) == large) << text.size() << " bytes in all";

        // restic's ranges pass as they come, and a part of the object comes back as 206.
        const std::size_t first = 3 * MIB + 5, last = first + 9 * MIB;
        auto part = parse_response(
            (co_await get(*relay, "/e1/data/" + large_name, fmt::format("Range: bytes={}-{}\r\n", first, last))).text);
        EXPECT_EQ(part.status, 206u);
        EXPECT_TRUE(part.whole);
        EXPECT_EQ(part.headers[http::field::content_range], fmt::format("bytes {}-{}/{}", first, last, large.size()));
        EXPECT_TRUE(part.body == large.substr(first, last - first + 1));

        // A HEAD answer has the object's size and no body.
        auto client = co_await RawClient::connect(relay->port());
        co_await client.send(
            request_head("HEAD", "/e1/data/" + large_name, credential_field(*relay) + "Connection: close\r\n"));
        auto head = co_await client.read_until_closed(std::chrono::seconds(20));
        EXPECT_TRUE(head.text.starts_with("HTTP/1.1 200 OK\r\n")) << head.text;
        EXPECT_NE(head.text.find(fmt::format("content-length: {}\r\n", large.size())), std::string::npos) << head.text;
        EXPECT_TRUE(head.text.ends_with("\r\n\r\n")) << head.text;
    }());
}

TEST(BackupRelayAnswers, AnAnswerThatBreaksOffNeverLooksWhole) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    const std::string proxy_path = control_plane::BACKUP_PROXY_PATH;
    auto route = [&](const std::string& environment, Answer answer) {
        answer.content_type = "application/octet-stream";
        peer.control_plane->add_route("POST", proxy_path + environment, [answer](const auto&) { return answer; });
    };
    auto cut = [](std::size_t size, milliseconds stall, bool chunked) {
        Answer answer = Answer::stall_during_body(test::random_bytes(size, 3), stall);
        answer.chunked = chunked;
        return answer;
    };
    // Half the body comes, then the connection closes (or goes quiet for longer than the
    // one second without progress that ends a call here).
    route("length", cut(2 * MIB, milliseconds(0), false));
    route("chunked", cut(2 * MIB, milliseconds(0), true));
    route("stalls", cut(2 * MIB, milliseconds(20'000), false));
    route("early", cut(200 * 1024, milliseconds(0), false));
    const api::ApiClient::Timeouts timeouts{.heartbeat = std::chrono::seconds(1), .backup = std::chrono::seconds(1)};

    struct Case {
        const char* what;
        std::string environment;
        unsigned status;
        bool whole;  // a whole answer, of that status
        milliseconds below;
    };
    const std::vector<Case> cases = {
        {"an announced length cut short", "length", 200, false, milliseconds(5000)},
        {"a chunked body cut short", "chunked", 200, false, milliseconds(5000)},
        {"a body that stops coming", "stalls", 200, false, milliseconds(8000)},
        // Cut within what is read before restic's answer begins: a bad gateway, as ever.
        {"a short body cut short", "early", 502, true, milliseconds(5000)},
    };
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy(timeouts)));
        auto client = must(http_client_factory::http_client(std::chrono::seconds(30)));
        for (const auto& c : cases) {
            const std::string target = "/" + c.environment + "/data/" + std::string(64, 'c');
            const auto start = Clock::now();
            auto read = co_await get(*relay, target);
            const auto took = Clock::now() - start;
            auto answer = parse_response(read.text);
            EXPECT_TRUE(read.closed) << c.what;
            EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.head_text;
            EXPECT_EQ(answer.whole, c.whole) << c.what << ": " << answer.head_text;
            EXPECT_LT(took, c.below) << c.what;
            if (!c.whole) {
                EXPECT_LT(answer.body.size(), 2 * MIB) << c.what;
            }
            if (c.status == 502) {
                EXPECT_EQ(answer.body, "backup relay request failed") << c.what;
            }

            // An HTTP client as restic is finds the body broken, never complete.
            http_client_factory::Request request{
                .method = "GET",
                .url = fmt::format("http://127.0.0.1:{}{}", relay->port(), target),
                .headers = {{"Authorization", basic_authorization(relay->user(), relay->password())}},
                .body = {},
            };
            auto response = co_await client.send(std::move(request));
            EXPECT_TRUE(response.has_value()) << c.what;
            if (response) {
                EXPECT_EQ(!response->body_error, c.whole) << c.what;
            }
        }
        // The relay still serves.
        auto store_answer = parse_response((co_await get(*relay, "/e1/keys/")).text);
        EXPECT_TRUE(store_answer.whole) << store_answer.head_text;
    }());
}

TEST(BackupRelayAnswers, OnlyALackOfProgressEndsAStreamedAnswerAndAStalledReaderHoldsLittle) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    const std::string proxy_path = control_plane::BACKUP_PROXY_PATH;
    // 1.25 MiB, 32 KiB every 100 ms: four seconds in all, longer than the limits below.
    static constexpr std::size_t SLOW_PIECE = 32 * 1024, SLOW_ANSWER = 40 * SLOW_PIECE;
    peer.control_plane->add_route("POST", proxy_path + "slow", [](const auto&) {
        return Answer::endless(std::string(SLOW_PIECE, 's'), milliseconds(100), SLOW_ANSWER);
    });
    // As fast as it can, without end and without a length.
    peer.control_plane->add_route("POST", proxy_path + "endless",
                                  [](const auto&) { return Answer::endless(std::string(64 * 1024, 'e')); });
    const std::string object = test::random_bytes(8 * MIB, 5);
    store_object(peer, "e1", std::string(64, 'd'), object);
    // Three seconds without progress end a call, on either side of the relay: thirty times
    // the pauses of the slow peers below, so that a busy machine is not taken for a stall.
    const api::ApiClient::Timeouts timeouts{.heartbeat = std::chrono::seconds(3), .backup = std::chrono::seconds(3)};
    const RelayLimits limits{.write = milliseconds(3000)};
    constexpr int SMALL_RECEIVE_BUFFER = 64 * 1024;

    struct Outcome {
        test::ParsedResponse slow_answer, slow_reader, stalled_reader;
        Clock::duration slow_answer_took{}, slow_reader_took{};
        bool stalled_closed = false;
        std::size_t heap_before = 0, heap_most = 0;
        bool still_serves = false;
    };
    auto o = runtime::block_on([&]() -> runtime::Task<Outcome> {
        Outcome o;
        auto relay = must(Relay::start(peer.proxy(timeouts), limits));

        auto start = Clock::now();
        o.slow_answer = parse_response((co_await get(*relay, "/slow/data/" + std::string(64, 'a'))).text);
        o.slow_answer_took = Clock::now() - start;

        // restic reads 256 KiB every 100 ms: 8 MiB take 3.2 seconds or more, past the limit.
        start = Clock::now();
        auto slow = co_await RawClient::connect(relay->port(), SMALL_RECEIVE_BUFFER);
        co_await slow.send(request_head("GET", "/e1/data/" + std::string(64, 'd'),
                                        credential_field(*relay) + "Connection: close\r\n"));
        auto slow_read = co_await slow.read_until_closed(std::chrono::seconds(60), milliseconds(100), 256 * 1024);
        o.slow_reader = parse_response(slow_read.text);
        o.slow_reader_took = Clock::now() - start;

        // restic reads the head and then nothing, while the control plane sends on.
        o.heap_before = test::heap_in_use();
        auto stalled = co_await RawClient::connect(relay->port(), SMALL_RECEIVE_BUFFER);
        co_await stalled.send(request_head("GET", "/endless/data/" + std::string(64, 'a'),
                                           credential_field(*relay) + "Connection: close\r\n"));
        auto head = co_await stalled.read_until("\r\n\r\n", std::chrono::seconds(10));
        for (int i = 0; i < 40; ++i) {
            co_await runtime::sleep_for(milliseconds(100));
            o.heap_most = std::max(o.heap_most, test::heap_in_use());
        }
        auto rest = co_await stalled.read_until_closed(std::chrono::seconds(10));
        o.stalled_closed = rest.closed;
        o.stalled_reader = parse_response(head + rest.text);

        o.still_serves = parse_response((co_await get(*relay, "/e1/keys/")).text).whole;
        co_return o;
    }());

    EXPECT_TRUE(o.slow_answer.whole);
    EXPECT_EQ(o.slow_answer.body, std::string(SLOW_ANSWER, 's'));
    EXPECT_GE(o.slow_answer_took, milliseconds(3900));
    EXPECT_TRUE(o.slow_reader.whole);
    EXPECT_TRUE(o.slow_reader.body == object);
    EXPECT_GE(o.slow_reader_took, milliseconds(3100));

    // Cut off once nothing moved for its limits, short of an end; meanwhile the relay held
    // a few MiB of the answer at most, however much the control plane had to send.
    EXPECT_TRUE(o.stalled_closed);
    EXPECT_EQ(o.stalled_reader.status, 200u) << o.stalled_reader.head_text;
    EXPECT_FALSE(o.stalled_reader.whole);
    EXPECT_LT(o.heap_most, o.heap_before + 16 * MIB) << o.heap_before << " bytes before, at most " << o.heap_most;
    EXPECT_TRUE(o.still_serves);
    RecordProperty("heap", fmt::format("{} KiB before, at most {} KiB while restic did not read",
                                       o.heap_before / 1024, o.heap_most / 1024));
}

}  // namespace
}  // namespace morvane::host_core::backup
