// The relay against any other user of the machine: it reads no body before the
// credential, holds slow and silent clients only so long, keeps its connections and
// memory bounded, outlives running out of descriptors, and restic still gets through.
// And for restic: bodies of any size stream through, and only a lack of progress, not
// the time a transfer takes, ends one.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/relay.hpp"
#include "host_core/backup/relay_client.hpp"
#include "host_core/backup/restic.hpp"
#include "host_core/sha256.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::ControlPlanePeer;
using test::credential_field;
using test::heap_in_use;
using test::must;
using test::RawClient;
using test::request_head;
using test::ScratchDir;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

const std::string OBJECT = "/e1/data/" + std::string(64, 'a');

TEST(BackupRelayLimits, TheCredentialIsJudgedOnTheHeadBeforeAnyBodyIsRead) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    struct Case {
        const char* what;
        std::string fields;
        std::string answer;  // the status line's start
    };
    const std::string announced = fmt::format("Content-Length: {}\r\n", 14'680'064);
    const std::string over = fmt::format("Content-Length: {}\r\n", 1ull << 40);
    const std::vector<Case> cases = {
        {"no credential, a whole pack announced", announced, "HTTP/1.1 401"},
        {"wrong credential, a huge body announced", "Authorization: Basic aG9zdGQ6eA==\r\n" + over, "HTTP/1.1 401"},
        {"no credential, a chunked body", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 401"},
        {"no credential, asking to continue", announced + "Expect: 100-continue\r\n", "HTTP/1.1 401"},
    };
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy()));
        for (const auto& c : cases) {
            // (No SCOPED_TRACE: the coroutine may move between threads.)
            auto client = co_await RawClient::connect(relay->port());
            const std::string head = request_head("POST", OBJECT, c.fields);
            co_await client.send(head);
            // Not a byte of the body is sent: the answer comes on the head alone.
            auto read = co_await client.read_until_closed(std::chrono::seconds(5));
            EXPECT_TRUE(read.text.starts_with(c.answer)) << c.what << ": " << read.text;
            EXPECT_EQ(read.text.find("100 Continue"), std::string::npos) << c.what << ": " << read.text;
            EXPECT_TRUE(read.closed) << c.what;
            EXPECT_LT(read.waited, std::chrono::seconds(2)) << c.what;
        }
    }());
    EXPECT_TRUE(peer.control_plane->requests().empty());
}

TEST(BackupRelayLimits, SlowAndSilentClientsAreCutOffAtTheirTimeLimits) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    const RelayLimits limits{.connections = 16,
                             .head = milliseconds(400),
                             .body_idle = milliseconds(600),
                             .keep_alive = milliseconds(800),
                             .write = std::chrono::seconds(5)};
    struct Case {
        const char* what;
        // Sends what the case sends; returns when the last byte went out.
        std::function<runtime::Task<void>(RawClient&, const Relay&)> send;
        milliseconds limit;      // the time limit that should close the connection
        std::string answer = {};  // the start of what the relay answers before it closes, if anything
    };
    const std::vector<Case> cases = {
        {"silent from the start", [](RawClient&, const Relay&) -> runtime::Task<void> { co_return; }, limits.head},
        {"half a head", [](RawClient& c, const Relay&) -> runtime::Task<void> { co_await c.send("GET /e1/con"); },
         limits.head},
        {"a head one byte at a time",
         [](RawClient& c, const Relay&) -> runtime::Task<void> {
             // Each byte comes well within the limit; the head as a whole does not.
             const std::string head = request_head("GET", "/e1/config", std::string(200, 'x') + ": y\r\n");
             for (char b : head) {
                 const std::string byte(1, b);
                 const bool sent = co_await c.send(byte);
                 if (!sent) co_return;
                 co_await runtime::sleep_for(milliseconds(20));
             }
         },
         limits.head},
        {"part of a body, then nothing",
         [](RawClient& c, const Relay& relay) -> runtime::Task<void> {
             const std::string start =
                 request_head("POST", OBJECT, credential_field(relay) + "Content-Length: 1000\r\n") + std::string(10, 'b');
             const std::string more(10, 'b');
             co_await c.send(start);
             co_await runtime::sleep_for(milliseconds(300));
             co_await c.send(more);  // a pause within the limit is fine
         },
         limits.body_idle},
        {"idle after an answered request",
         [](RawClient& c, const Relay& relay) -> runtime::Task<void> {
             const std::string head = request_head("GET", "/e1/config", credential_field(relay));
             co_await c.send(head);
             const auto answer = co_await c.read_until("\r\n\r\n", std::chrono::seconds(5));
             if (!answer.starts_with("HTTP/1.1 ")) throw std::runtime_error("answer: " + answer);
         },
         limits.keep_alive},
    };
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy(), limits));
        for (const auto& c : cases) {
            const auto connected = Clock::now();
            auto client = co_await RawClient::connect(relay->port());
            co_await c.send(client, *relay);
            const auto sent = Clock::now();
            auto read = co_await client.read_until_closed(std::chrono::seconds(10));
            EXPECT_TRUE(read.closed) << c.what;
            // The head limit runs from the connection, the other two from the last byte.
            const auto from = c.limit == limits.head ? connected : sent;
            const auto closed_after = Clock::now() - from;
            EXPECT_GE(closed_after, c.limit - milliseconds(50)) << c.what;
            EXPECT_LT(closed_after, c.limit + milliseconds(1500)) << c.what;
        }
    }());
}

TEST(BackupRelayLimits, AtTheCapANewConnectionClosesTheOldestOneWithoutTheCredential) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    const RelayLimits limits{.connections = 4, .head = std::chrono::seconds(30)};
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy(), limits));
        const std::string get = request_head("GET", "/e1/config", credential_field(*relay));

        // Four silent clients fill the relay; each further one pushes out the oldest silent one.
        std::vector<RawClient> silent;
        for (int i = 0; i < 4; ++i) {
            auto client = co_await RawClient::connect(relay->port());
            silent.push_back(std::move(client));
        }
        co_await runtime::sleep_for(milliseconds(200));
        for (int round = 0; round < 2; ++round) {
            auto newest = co_await RawClient::connect(relay->port());
            silent.push_back(std::move(newest));
            auto oldest = co_await silent[round].read_until_closed(std::chrono::seconds(3));
            EXPECT_TRUE(oldest.closed) << "round " << round;
            for (std::size_t i = round + 1; i < silent.size(); ++i) {
                auto other = co_await silent[i].read_until_closed(milliseconds(100));
                EXPECT_FALSE(other.closed) << "round " << round << ", client " << i;
            }
        }

        // restic's connections are never pushed out: with all four slots held by clients
        // that showed the credential, a fifth waits until one of them ends.
        for (auto& c : silent) c.close();
        std::vector<RawClient> restic;
        for (int i = 0; i < 4; ++i) {
            auto client = co_await RawClient::connect(relay->port());
            restic.push_back(std::move(client));
            co_await restic.back().send(get);
            const auto answer = co_await restic.back().read_until("\r\n\r\n", std::chrono::seconds(5));
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
        }
        auto waiting = co_await RawClient::connect(relay->port());
        co_await waiting.send(get);
        const auto early = co_await waiting.read_until("\r\n\r\n", milliseconds(500));
        EXPECT_EQ(early, "");
        for (auto& c : restic) {
            auto still = co_await c.read_until_closed(milliseconds(50));
            EXPECT_FALSE(still.closed);
        }
        restic[0].close();
        const auto answer = co_await waiting.read_until("\r\n\r\n", std::chrono::seconds(5));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
    }());
}

// CPU time of this process so far.
Clock::duration cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(BackupRelayLimits, AcceptOutlivesRunningOutOfDescriptorsWithoutSpinning) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy()));
        // The client's socket exists before the table fills; connecting takes no descriptor.
        tcp::socket socket(runtime::executor());
        socket.open(tcp::v4());

        rlimit lowered = old;
        lowered.rlim_cur = open_descriptors() + 16;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        const int full_errno = errno;

        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), relay->port());
        auto [ec] = co_await socket.async_connect(endpoint, as_result);
        const std::string head = request_head("GET", "/e1/config", "");
        auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(head), as_result);
        const auto cpu_before = cpu_time();
        co_await runtime::sleep_for(std::chrono::seconds(1));
        const auto cpu_spent = cpu_time() - cpu_before;

        for (int fd : filler) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old);
        EXPECT_EQ(full_errno, EMFILE);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(write_ec) << write_ec.message();
        // The accept loop waited, rather than trying again and again.
        EXPECT_LT(cpu_spent, milliseconds(250));

        // With descriptors back, the waiting connection is served.
        std::string answer(64, '\0');
        auto reading = [](tcp::socket& s, std::string& out) -> runtime::Task<void> {
            auto [e, got] = co_await s.async_read_some(asio::buffer(out), as_result);
            out.resize(e ? 0 : got);
        };
        const bool answered = co_await runtime::with_timeout(reading(socket, answer), std::chrono::seconds(5));
        EXPECT_TRUE(answered);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
        EXPECT_TRUE(relay->serving());
    }());
    ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(BackupRelayLimits, AFloodOfStalledAndOversizedConnectionsStaysBoundedAndResticStillBacksUp) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    test::write_file(dir / "ai" / "big.bin", test::random_bytes(10 * 1024 * 1024, 7));
    test::write_file(dir / "ai" / "notes.txt", "notes\n");
    const RelayLimits limits{.head = std::chrono::seconds(2)};
    constexpr int STALLED = 300;
    constexpr int OVERSIZED = 100;

    struct Outcome {
        std::size_t descriptors_before = 0, descriptors_most = 0;
        std::size_t heap_before = 0, heap_flooded_most = 0;
        ResticOutput init, backup;
        std::string flood_report;
    };
    auto outcome = runtime::block_on([&]() -> runtime::Task<Outcome> {
        Outcome o;
        auto relay = must(Relay::start(peer.proxy(), limits));
        o.descriptors_before = open_descriptors();
        o.heap_before = heap_in_use();

        // Another user of the machine floods the relay from a process of its own.
        runtime::Command flood("/usr/bin/python3",
                               {fs::path(MORVANE_SOURCE_DIR) / "tests/host_core/support/relay_flood.py",
                                std::to_string(relay->port()), std::to_string(STALLED), std::to_string(OVERSIZED)});
        flood.out = runtime::Stdio::Pipe;
        flood.err = runtime::Stdio::Inherit;
        auto flooder = must(runtime::start_process(flood));
        auto flood_out = *flooder.take_stdout();
        auto ready = must(co_await flood_out.read_line());
        if (ready != std::optional<std::string>("ready")) throw std::runtime_error("the flood did not start");

        // The most descriptors this process (the relay's) had open while the flood went on,
        // and the most heap while the flood alone went on.
        struct Sampler {
            std::atomic<bool> on{true};
            std::atomic<bool> heap{true};
            std::atomic<std::size_t> descriptors{0};
            std::atomic<std::size_t> heap_most{0};
        };
        auto sampler = std::make_shared<Sampler>();
        runtime::spawn([sampler]() -> runtime::Task<void> {
            while (sampler->on) {
                sampler->descriptors = std::max(sampler->descriptors.load(), open_descriptors());
                if (sampler->heap) sampler->heap_most = std::max(sampler->heap_most.load(), heap_in_use());
                co_await runtime::sleep_for(milliseconds(20));
            }
        });
        co_await runtime::sleep_for(std::chrono::seconds(3));
        sampler->heap = false;
        o.heap_flooded_most = sampler->heap_most;

        // Meanwhile restic backs up through the same relay.
        Restic restic{"restic", test::restic_env(relay->repository("env-f"), peer.store.password("env-f"), dir / "cache")};
        std::vector<std::string> init_args{"init"};
        const RunOptions init_options{.limit = std::chrono::minutes(3)};
        o.init = must(co_await restic.run(init_args, init_options));
        std::vector<std::string> backup_args{"backup", "--json", (dir / "ai").string()};
        const RunOptions backup_options{.limit = std::chrono::minutes(5), .keep = Keep::Summary};
        o.backup = must(co_await restic.run(backup_args, backup_options));
        sampler->on = false;
        o.descriptors_most = sampler->descriptors;

        ::kill(flooder.pid(), SIGTERM);
        o.flood_report = must(co_await flood_out.read_line()).value_or("");
        (void)co_await flooder.wait();
        co_return o;
    }());

    EXPECT_TRUE(outcome.init.ok("restic init")) << outcome.init.stderr_tail;
    EXPECT_TRUE(outcome.backup.ok("restic backup")) << outcome.backup.stderr_tail;
    auto summary = nlohmann::json::parse(outcome.backup.stdout_text, nullptr, false);
    EXPECT_TRUE(summary.is_object() && summary.contains("snapshot_id")) << outcome.backup.stdout_text;

    RecordProperty("flood", outcome.flood_report);
    RecordProperty("descriptors", fmt::format("{} before, at most {} flooded", outcome.descriptors_before,
                                              outcome.descriptors_most));
    RecordProperty("heap", fmt::format("{} KiB before, at most {} KiB flooded", outcome.heap_before / 1024,
                                       outcome.heap_flooded_most / 1024));
    // Hundreds of connections came and went, yet the relay held at most its cap of them.
    int opened = 0, closed = 0, refused = 0;
    ASSERT_EQ(std::sscanf(outcome.flood_report.c_str(), "opened %d closed %d refused %d", &opened, &closed, &refused), 3)
        << outcome.flood_report;
    EXPECT_GT(closed, STALLED + OVERSIZED) << outcome.flood_report;
    EXPECT_LE(outcome.descriptors_most, outcome.descriptors_before + RelayLimits{}.connections + 48);
    // A head's worth of buffer per connection, not the bodies the flood announced and pushed.
    EXPECT_LT(outcome.heap_flooded_most, outcome.heap_before + 16 * 1024 * 1024)
        << outcome.heap_before << " bytes before, at most " << outcome.heap_flooded_most << " flooded";
}


// Creates the repository of environment "e1" through the relay.
runtime::Task<void> create_repository(const Relay& relay) {
    auto client = co_await RawClient::connect(relay.port());
    const std::string head = request_head("POST", "/e1/?create=true", credential_field(relay) + "Connection: close\r\n");
    co_await client.send(head);
    auto read = co_await client.read_until_closed(std::chrono::seconds(10));
    if (!read.text.starts_with("HTTP/1.1 200")) throw std::runtime_error("create repository: " + read.text);
}

// What the control plane stored for an object of environment "e1".
std::string stored_object(const ControlPlanePeer& peer, const std::string& name) {
    const auto path = peer.store.repository("e1") / "data" / name.substr(0, 2) / name;
    return fs::exists(path) ? test::read_file(path) : std::string("(none)");
}

TEST(BackupRelayStreaming, BodiesOfAnySizeStreamThroughToTheControlPlaneWhole) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    constexpr std::size_t MIB = 1024 * 1024;
    struct Case {
        const char* what;
        char seed;  // of the body; the object is named by its SHA-256, as restic names a pack
        std::size_t size;
        bool chunked;
        bool expect_continue;
    };
    // Above the 14 MiB that once bounded a body, and far above the relay's buffers.
    const std::vector<Case> cases = {
        {"announced length", 'a', 16 * MIB, false, false},
        {"chunked", 'b', 15 * MIB, true, false},
        {"asking to continue first", 'c', 2 * MIB, false, true},
    };
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy()));
        co_await create_repository(*relay);
        for (const auto& c : cases) {
            const std::string body = test::random_bytes(c.size, static_cast<unsigned>(c.seed));
            const std::string name = sha256_hex(body);
            auto client = co_await RawClient::connect(relay->port());
            std::string fields = credential_field(*relay) + "Connection: close\r\n";
            fields += c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                : fmt::format("Content-Length: {}\r\n", body.size());
            if (c.expect_continue) fields += "Expect: 100-continue\r\n";
            const std::string head = request_head("POST", "/e1/data/" + name, fields);
            co_await client.send(head);
            if (c.expect_continue) {
                const auto go_on = co_await client.read_until("\r\n\r\n", std::chrono::seconds(5));
                EXPECT_TRUE(go_on.starts_with("HTTP/1.1 100")) << c.what << ": " << go_on;
            }
            for (std::size_t at = 0; at < body.size(); at += MIB) {
                const std::string piece = body.substr(at, MIB);
                const std::string framed = c.chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
                co_await client.send(framed);
            }
            if (c.chunked) co_await client.send("0\r\n\r\n");
            auto read = co_await client.read_until_closed(std::chrono::seconds(60));
            EXPECT_TRUE(read.text.starts_with("HTTP/1.1 200")) << c.what << ": " << read.text.substr(0, 200);
            EXPECT_TRUE(stored_object(peer, name) == body) << c.what;
        }
    }());
}

TEST(BackupRelayStreaming, ABodyThatBreaksOffStoresNothing) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    struct Case {
        const char* what;
        char name;
        std::string fields;
        std::string sent;  // after the head; then the client closes its side
    };
    const std::string MIB(1024 * 1024, 'x');
    const std::vector<Case> cases = {
        {"a malformed chunk", 'f', "Transfer-Encoding: chunked\r\n", fmt::format("100000\r\n{}\r\nzz\r\n", MIB)},
        {"a chunk size past 64 bits", 'g', "Transfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\nabc"},
        {"the client gone before the announced end", 'h', "Content-Length: 3145728\r\n", MIB},
    };
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy()));
        co_await create_repository(*relay);
        for (const auto& c : cases) {
            auto client = co_await RawClient::connect(relay->port());
            const std::string head =
                request_head("POST", "/e1/data/" + std::string(64, c.name), credential_field(*relay) + c.fields);
            co_await client.send(head + c.sent);
            if (std::string_view(c.what).starts_with("the client gone")) client.close();
            auto read = co_await client.read_until_closed(std::chrono::seconds(10));
            EXPECT_FALSE(read.text.starts_with("HTTP/1.1 200")) << c.what << ": " << read.text;
        }
        // The relay still serves.
        auto client = co_await RawClient::connect(relay->port());
        const std::string get = request_head("GET", "/e1/keys/", credential_field(*relay) + "Connection: close\r\n");
        co_await client.send(get);
        auto read = co_await client.read_until_closed(std::chrono::seconds(10));
        EXPECT_TRUE(read.text.starts_with("HTTP/1.1 200")) << read.text;
    }());
    for (char name : {'f', 'g', 'h'}) EXPECT_EQ(stored_object(peer, std::string(64, name)), "(none)") << name;
}

TEST(BackupRelayStreaming, OnlyALackOfProgressEndsAnUploadOrItsAnswer) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    using control_plane::Answer;
    // A control plane that answers slowly but steadily (a kilobyte every 100 ms), and one
    // that says nothing.
    static constexpr std::size_t SLOW_ANSWER = 20 * 1024;
    const std::string proxy_path = control_plane::BACKUP_PROXY_PATH;
    peer.control_plane->add_route("POST", proxy_path + "slow", [](const auto&) {
        return Answer::endless(std::string(1024, 's'), milliseconds(100), SLOW_ANSWER);
    });
    peer.control_plane->add_route("POST", proxy_path + "silent",
                                  [](const auto&) { return Answer::stall_before_head(milliseconds(15'000)); });
    // One second without progress ends a call; each case takes longer than that in all.
    const RelayLimits limits{.body_idle = milliseconds(1000)};
    const api::ApiClient::Timeouts timeouts{.heartbeat = std::chrono::seconds(1), .backup = std::chrono::seconds(1)};
    constexpr std::size_t UPLOAD = 20 * 1024;
    const std::string steady = sha256_hex(std::string(UPLOAD, 'u'));  // restic's name of the whole upload

    struct Case {
        const char* what;
        std::string target;
        std::size_t send_bytes;  // of an UPLOAD-byte body, a kilobyte every 100 ms; then silence
        std::string answer;      // the status line's start; empty: no answer, the connection closes
        milliseconds at_least, below;
    };
    const std::vector<Case> cases = {
        {"restic sends slowly but steadily", "/e1/data/" + steady, UPLOAD, "HTTP/1.1 200",
         milliseconds(1900), milliseconds(10'000)},
        {"restic stops halfway", "/e1/data/" + std::string(64, 'e'), UPLOAD / 2, "", milliseconds(1900),
         milliseconds(5000)},
        {"the control plane answers slowly but steadily", "/slow/config", 0, "HTTP/1.1 200", milliseconds(1900),
         milliseconds(10'000)},
        {"the control plane says nothing", "/silent/config", 0, "HTTP/1.1 502", milliseconds(900),
         milliseconds(5000)},
    };
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy(timeouts), limits));
        co_await create_repository(*relay);
        for (const auto& c : cases) {
            const auto start = Clock::now();
            auto client = co_await RawClient::connect(relay->port());
            std::string fields = credential_field(*relay) + "Connection: close\r\n";
            if (c.send_bytes > 0) fields += fmt::format("Content-Length: {}\r\n", UPLOAD);
            const std::string head = request_head(c.send_bytes > 0 ? "POST" : "GET", c.target, fields);
            co_await client.send(head);
            for (std::size_t sent = 0; sent < c.send_bytes; sent += 1024) {
                co_await runtime::sleep_for(milliseconds(100));
                const std::string piece(1024, 'u');
                co_await client.send(piece);
            }
            auto read = co_await client.read_until_closed(std::chrono::seconds(20));
            const auto took = Clock::now() - start;
            EXPECT_TRUE(read.closed) << c.what;
            if (c.answer.empty()) {
                EXPECT_EQ(read.text, "") << c.what;
            } else {
                EXPECT_TRUE(read.text.starts_with(c.answer)) << c.what << ": " << read.text.substr(0, 200);
            }
            EXPECT_GE(took, c.at_least) << c.what;
            EXPECT_LT(took, c.below) << c.what;
        }
    }());
    EXPECT_TRUE(stored_object(peer, steady) == std::string(UPLOAD, 'u'));
    EXPECT_EQ(stored_object(peer, std::string(64, 'e')), "(none)");
}

// The store takes an upload, and then its read-back by the relay gives the object back
// slowly but steadily, or stalls before its answer or halfway through it. A stalled
// read-back fails the upload once it moved nothing for the read-back's own limit, long
// before the control plane's silence ends or the client's limit for a call would; one
// that keeps moving runs on past that limit and confirms the upload, and so does one whose
// first byte comes after a pause past the limit from a control plane that paused as long
// before it answered the upload.
TEST(BackupRelayStreaming, AStalledReadBackFailsTheUploadAndASlowOneConfirmsIt) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    using control_plane::Answer;
    constexpr std::size_t PIECE = 1024, UPLOAD = 40 * PIECE;
    constexpr milliseconds STALL(2000);
    const auto released = std::make_shared<std::atomic<bool>>(false);
    struct Case {
        const char* what;
        char fill;  // of the body; the object is named by its SHA-256, as restic names a pack
        std::function<Answer(const std::string& body)> read_back;
        std::string answer;         // the status line's start
        std::string says;           // in the answer's body
        milliseconds upload_pause;  // before the control plane answers the upload
    };
    const std::vector<Case> cases = {
        // A piece every 100 ms: four seconds in all, twice the limit.
        {"the store gives it back slowly but steadily", 's',
         [](const std::string& body) {
             return Answer::endless(body.substr(0, PIECE), milliseconds(100), body.size());
         },
         "HTTP/1.1 200", "", milliseconds(0)},
        {"the store takes its time to answer, each time", 'p',
         [](const std::string& body) {
             return Answer::later(milliseconds(3000), [body] { return Answer::json(body); });
         },
         "HTTP/1.1 200", "", milliseconds(3000)},
        {"the store says nothing", 'q',
         [&](const std::string&) { return Answer::stall_before_head(milliseconds(120'000), released); },
         "HTTP/1.1 502", "failed: send backup request (no progress for 2000 ms)", milliseconds(0)},
        {"the store stops halfway", 'h',
         [](const std::string& body) { return Answer::stall_during_body(body, milliseconds(120'000)); },
         "HTTP/1.1 502", "failed: read backup response (no progress for 2000 ms)", milliseconds(0)},
    };
    peer.control_plane->add_route("POST", control_plane::BACKUP_PROXY_PATH, [&](const control_plane::RecordedRequest& r) {
        const auto path = r.header("x-restic-path").value_or("");
        for (const auto& c : cases) {
            const std::string body(UPLOAD, c.fill);
            if (path != "data/" + sha256_hex(body)) continue;
            if (r.header("x-restic-method") == "GET") return c.read_back(body);
            if (c.upload_pause.count() > 0) return Answer::later(c.upload_pause, [&, r] { return peer.store.answer(r); });
        }
        return peer.store.answer(r);
    });
    // The client's own limit is a minute: only the read-back's ends a call here.
    const api::ApiClient::Timeouts timeouts{.heartbeat = std::chrono::seconds(60), .backup = std::chrono::seconds(60)};
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy(timeouts), RelayLimits{.read_back_stall = STALL}));
        co_await create_repository(*relay);
        for (const auto& c : cases) {
            const std::string body(UPLOAD, c.fill), name = sha256_hex(body);
            const auto start = Clock::now();
            auto client = co_await RawClient::connect(relay->port());
            const std::string fields =
                credential_field(*relay) + fmt::format("Connection: close\r\nContent-Length: {}\r\n", body.size());
            const std::string request = request_head("POST", "/e1/data/" + name, fields) + body;
            co_await client.send(request);
            auto read = co_await client.read_until_closed(std::chrono::seconds(60));
            const auto took = Clock::now() - start;
            EXPECT_TRUE(read.text.starts_with(c.answer)) << c.what << ": " << read.text.substr(0, 300);
            EXPECT_NE(read.text.find(c.says), std::string::npos) << c.what << ": " << read.text.substr(0, 300);
            // Past the limit either way; a stalled one ends far short of the control plane's
            // two minutes of silence and of the client's minute.
            EXPECT_GE(took, STALL - milliseconds(100)) << c.what;
            EXPECT_LT(took, std::chrono::seconds(30)) << c.what;
        }
    }());
    released->store(true);
}

}  // namespace
}  // namespace morvane::host_core::backup
