#include "host_core/api/api_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <unistd.h>

#include "control_plane/control_plane.hpp"
#include "http_client_factory/body_pipe.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::api {
namespace {

using namespace std::chrono_literals;
using control_plane::Answer;
using control_plane::ControlPlane;

struct ControlPlaneClient : ::testing::Test {
    std::unique_ptr<ControlPlane> cp = [] {
        auto started = ControlPlane::start({.api_key = "secret-key"});
        EXPECT_TRUE(started.has_value());
        return std::move(*started);
    }();

    ApiClient client(std::string base, ApiClient::Timeouts t = {}) {
        auto c = ApiClient::create(base, "secret-key", t);
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    Result<dpod_record::HostHeartbeatResponse> heartbeat(const ApiClient& c) {
        dpod_record::HostHeartbeatRequest request;
        request.name = "studio";
        return runtime::block_on(c.heartbeat(request));
    }
    std::string failure(const ApiClient& c) {
        auto r = heartbeat(c);
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error().display();
    }
};

TEST_F(ControlPlaneClient, HeartbeatPostsCompactJsonWithTheBearerKeyAndReadsTheAnswer) {
    dpod_record::DpodHost host;
    host.id = "host-7";
    host.owner_user_id = "owner";
    cp->set_host(host);
    dpod_record::DpodHostAssignment assignment;
    assignment.id = "a1";
    assignment.desired = "running";
    cp->set_assignments({assignment});

    dpod_record::HostHeartbeatRequest request;
    request.name = "studio";
    request.os = "macos";
    request.arch = "x86_64";
    request.daemon_version = "0.1.51";
    request.roles = {"builder"};
    request.enabled = true;
    auto c = client(cp->base_url() + "//");
    auto r = runtime::block_on(c.heartbeat(request));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->host, host);
    ASSERT_EQ(r->assignments.size(), 1u);
    EXPECT_EQ(r->assignments[0].id, "a1");

    auto seen = cp->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/dpod/hosts/heartbeat");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer secret-key");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body,
              R"({"name":"studio","os":"macos","arch":"x86_64","daemon_version":"0.1.51","docker_version":null,)"
              R"("tailnet_name":null,"max_dpods":0,"cpu_millis":0,"mem_mib":0,"roles":["builder"],"enabled":true,)"
              R"("running_assignment_ids":[]})");
}

TEST_F(ControlPlaneClient, BaseUrlKeepsItsPathPrefixAndLosesEveryTrailingSlash) {
    EXPECT_EQ(client("http://h/cp///").base_url(), "http://h/cp");
    EXPECT_EQ(client("http://h").base_url(), "http://h");
    auto r = heartbeat(client(cp->base_url() + "/prefix/"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(cp->requests().at(0).target, "/prefix/api/dpod/hosts/heartbeat");
}

TEST_F(ControlPlaneClient, FailedHeartbeatsCarryTheirContext) {
    const std::string two_byte(600 * 2, '\0');
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
    struct Case {
        const char* name;
        Answer answer;
        std::string expected;
    };
    const Case cases[] = {
        {"error status with a long body", Answer::error(503, std::string(1500, 'a') + std::string(500, 'b')),
         "heartbeat returned 503 Service Unavailable: " + std::string(500, 'a')},
        {"cut after 500 characters, not bytes", Answer::error(500, accents),
         "heartbeat returned 500 Internal Server Error: " + accents.substr(0, 1000)},
        {"body that is not UTF-8", Answer::error(418, "bad \xff byte"),
         "heartbeat returned 418 I'm a teapot: bad \xef\xbf\xbd byte"},
        {"status without a reason phrase", Answer::error(599, "{}"), "heartbeat returned 599 <unknown status code>: {}"},
        {"empty success body", Answer::json(""), "decode heartbeat response (EOF while parsing a value at line 1 column 0)"},
        {"malformed success body", Answer::json("{\"host\":}"), "decode heartbeat response (expected value"},
    };
    auto c = client(cp->base_url());
    for (const auto& k : cases) {
        cp->script(k.answer);
        auto text = failure(c);
        EXPECT_TRUE(text.starts_with(k.expected)) << k.name << ": " << text;
    }
}

TEST_F(ControlPlaneClient, StalledControlPlaneFailsAfterTheClientTimeout) {
    auto c = client(cp->base_url(), {.heartbeat = 300ms, .backup = 300ms});

    cp->script(Answer::stall_before_head(5s));
    auto before_head = failure(c);
    EXPECT_TRUE(before_head.starts_with("send host heartbeat (")) << before_head;
    EXPECT_NE(before_head.find("timed out"), std::string::npos) << before_head;

    cp->script(Answer::stall_during_body("{\"host\":{\"id\":\"h\"}}", 5s));
    auto during_body = failure(c);
    EXPECT_TRUE(during_body.starts_with("read heartbeat response (")) << during_body;

    cp->script(Answer::drop());
    EXPECT_TRUE(failure(c).starts_with("send host heartbeat (")) << failure(c);
}

TEST_F(ControlPlaneClient, ApiBaseThatIsNoUrlFailsEachHeartbeatAtSending) {
    auto c = client("not a url");
    EXPECT_TRUE(failure(c).starts_with("send host heartbeat (")) << failure(c);
}

TEST_F(ControlPlaneClient, BackupCallsCarryTheResticRequestInHeaders) {
    cp->add_route("POST", "/api/dpod/hosts/backup/", [](const auto&) { return Answer::error(206, "partial"); });
    auto c = client(cp->base_url());
    BackupCall call;
    call.method = "GET";
    call.path = "data/ab";
    call.query = "";
    call.range = "bytes=0-9";
    call.body = "xyz";
    auto r = runtime::block_on(c.backup("env-1", call));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status, 206u);
    EXPECT_EQ(r->body, "partial");
    auto seen = cp->requests().at(0);
    EXPECT_EQ(seen.target, "/api/dpod/hosts/backup/env-1");
    EXPECT_EQ(seen.header("x-restic-method"), "GET");
    EXPECT_EQ(seen.header("x-restic-path"), "data/ab");
    EXPECT_EQ(seen.header("x-restic-range"), "bytes=0-9");
    EXPECT_EQ(seen.header("x-restic-query"), std::nullopt);
    EXPECT_EQ(seen.header("x-restic-accept"), std::nullopt);
    EXPECT_EQ(seen.header("content-type"), "application/octet-stream");
    EXPECT_EQ(seen.body, "xyz");

    auto refused = runtime::block_on(c.backup("../../etc", BackupCall{}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "invalid environment id ../../etc");
}

// Trusts a TLS double's certificate authority while it lives.
class TrustedAuthority {
public:
    explicit TrustedAuthority(const ControlPlane& cp)
        : file_(std::filesystem::temp_directory_path() / fmt::format("morvane-api-ca-{}.pem", ::getpid())) {
        std::ofstream(file_) << cp.ca_cert_pem();
        if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
        ::setenv("SSL_CERT_FILE", file_.c_str(), 1);
    }
    ~TrustedAuthority() {
        if (old_) {
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        std::filesystem::remove(file_);
    }

private:
    std::filesystem::path file_;
    std::optional<std::string> old_;
};

TEST(ControlPlaneAnswers, OversizedAnswersFailWithTheirLimitOverHttpAndTls) {
    const std::string piece(64 * 1024, 'x');
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "HTTP");
        auto started = ControlPlane::start({.api_key = "secret-key", .tls = tls});
        ASSERT_TRUE(started.has_value());
        auto& cp = **started;
        TrustedAuthority trust(cp);
        // Announced rather than sent: much through TLS is slow on a loaded machine.
        cp.add_route("POST", BACKUP_PATH,
                     [&](const auto&) { return Answer::endless(piece, 0ms, BACKUP_WHOLE_BODY_LIMIT + 1); });
        auto c = ApiClient::create(cp.base_url(), "secret-key");
        ASSERT_TRUE(c.has_value());

        dpod_record::HostHeartbeatRequest request;
        for (const auto& answer : {Answer::endless(piece), Answer::endless(piece, 0ms, 1ull << 40)}) {
            cp.script(answer);
            auto r = runtime::block_on(c->heartbeat(request));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "read heartbeat response (response body exceeds 8388608 bytes)");
        }
        BackupCall call;
        call.method = "PASSWORD";
        auto backup = runtime::block_on(c->backup("env-1", call));
        ASSERT_FALSE(backup.has_value());
        EXPECT_EQ(backup.error().display(), "read backup response (response body exceeds 1048576 bytes)");

        // An answer taken as it arrives (a restic object) has no limit: it is read well past
        // that one, then dropped.
        cp.add_route("POST", BACKUP_PATH, [&](const auto&) { return Answer::endless(piece, 0ms, 1ull << 40); });
        call.method = "GET";
        call.path = "data/ab";
        call.streamed_answer = true;
        constexpr std::size_t PAST_THE_LIMIT = 4 * BACKUP_WHOLE_BODY_LIMIT;
        auto taken = runtime::block_on([&]() -> runtime::Task<Result<std::size_t>> {
            auto response = co_await c->backup("env-1", call);
            if (!response) co_return std::unexpected(response.error());
            std::size_t bytes = 0;
            while (bytes < PAST_THE_LIMIT) {
                auto piece = co_await response->body_stream->take(256 * 1024);
                if (piece.outcome != http_client_factory::BodyPipe::Read::Bytes) break;
                bytes += piece.bytes.size();
            }
            co_return bytes;
        }());
        ASSERT_TRUE(taken.has_value()) << taken.error().display();
        EXPECT_GE(*taken, PAST_THE_LIMIT);
    }
}

TEST(ControlPlaneAnswers, AnHttpsBaseIsNeverAnsweredInPlainHttp) {
    auto secure = ControlPlane::start({.api_key = "secret-key", .tls = true});
    auto plain = ControlPlane::start({.api_key = "secret-key"});
    ASSERT_TRUE(secure.has_value() && plain.has_value());
    TrustedAuthority trust(**secure);
    (*secure)->add_route("POST", HEARTBEAT_PATH, [&](const auto&) {
        Answer a = Answer::error(307, "");
        a.headers.emplace_back("Location", (*plain)->base_url() + HEARTBEAT_PATH);
        return a;
    });
    auto c = ApiClient::create((*secure)->base_url(), "secret-key");
    ASSERT_TRUE(c.has_value());
    auto r = runtime::block_on(c->heartbeat(dpod_record::HostHeartbeatRequest{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "send host heartbeat (refused a redirect from https to another scheme)");
    EXPECT_TRUE((*plain)->requests().empty());
}

}  // namespace
}  // namespace morvane::host_core::api
