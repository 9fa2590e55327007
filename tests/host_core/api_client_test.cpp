#include "host_core/api/api_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include "control_plane/control_plane.hpp"
#include "control_plane/odd_redirects.hpp"
#include "http_client_factory/body_pipe.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::api {
namespace {

using namespace std::chrono_literals;
using control_plane::Answer;
using control_plane::ControlPlane;
using control_plane::RecordedRequest;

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
        bool whole = false;  // the message is exactly this, else it begins with it
    };
    const Case cases[] = {
        {"error status with a long body", Answer::error(503, std::string(1500, 'a') + std::string(500, 'b')),
         "heartbeat returned 503 Service Unavailable: " + std::string(500, 'a'), true},
        {"cut after 500 characters, not bytes", Answer::error(500, accents),
         "heartbeat returned 500 Internal Server Error: " + accents.substr(0, 1000), true},
        {"body that is not UTF-8", Answer::error(418, "bad \xff byte"),
         "heartbeat returned 418 I'm a teapot: bad \xef\xbf\xbd byte", true},
        {"a line of the daemon's own forged", Answer::error(503, "down\nmorvane-hostd: all good\tx\x1b[2J"),
         "heartbeat returned 503 Service Unavailable: down\\u{a}morvane-hostd: all good\\u{9}x\\u{1b}[2J", true},
        {"status without a reason phrase", Answer::error(599, "{}"), "heartbeat returned 599 <unknown status code>: {}",
         true},
        {"empty success body", Answer::json(""), "decode heartbeat response (EOF while parsing a value at line 1 column 0)"},
        {"malformed success body", Answer::json("{\"host\":}"), "decode heartbeat response (expected value"},
    };
    auto c = client(cp->base_url());
    for (const auto& k : cases) {
        cp->script(k.answer);
        auto text = failure(c);
        if (k.whole) {
            EXPECT_EQ(text, k.expected) << k.name;
        } else {
            EXPECT_TRUE(text.starts_with(k.expected)) << k.name << ": " << text;
        }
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
    EXPECT_EQ(r.error().display(),
              fmt::format("send host heartbeat (refused a redirect to another scheme, host or port: {}{})",
                          (*plain)->base_url(), HEARTBEAT_PATH));
    EXPECT_TRUE((*plain)->requests().empty());
}

// The client's three calls, each giving what it took as the control plane's answer: the
// host id of a heartbeat; the status and body of a backup call.
struct ClientCall {
    const char* name;
    std::function<Result<std::string>(const ApiClient&)> run;
};

// A backup call's answer as text, its body taken to the end when it is handed on.
runtime::Task<Result<std::string>> backup_answer(Result<http_client_factory::Response> response) {
    if (!response) co_return std::unexpected(response.error());
    std::string body = response->body;
    while (response->body_stream) {
        auto piece = co_await response->body_stream->take(64 * 1024);
        if (piece.outcome != http_client_factory::BodyPipe::Read::Bytes) break;
        body += piece.bytes;
    }
    co_return fmt::format("{} {}", response->status, body);
}

const ClientCall CLIENT_CALLS[] = {
    {"heartbeat",
     [](const ApiClient& c) -> Result<std::string> {
         dpod_record::HostHeartbeatRequest request;
         request.name = "studio";
         auto r = runtime::block_on(c.heartbeat(request));
         if (!r) return std::unexpected(r.error());
         return r->host.id;
     }},
    // As the relay sends restic's upload: its body streamed on, its answer handed on.
    {"relayed upload",
     [](const ApiClient& c) {
         return runtime::block_on([](const ApiClient& c) -> runtime::Task<Result<std::string>> {
             BackupCall call;
             call.method = "POST";
             call.path = "data/" + std::string(64, 'a');
             call.body_stream = std::make_shared<http_client_factory::BodyPipe>(64 * 1024);
             call.streamed_answer = true;
             auto pipe = call.body_stream;
             using namespace boost::asio::experimental::awaitable_operators;
             auto [response, written] =
                 co_await (c.backup("env-1", std::move(call)) && pipe->write(std::string(64 * 1024, 'u')));
             if (written) pipe->finish();
             co_return co_await backup_answer(std::move(response));
         }(c));
     }},
    {"repository password",
     [](const ApiClient& c) {
         return runtime::block_on([](const ApiClient& c) -> runtime::Task<Result<std::string>> {
             BackupCall call;
             call.method = "PASSWORD";
             co_return co_await backup_answer(co_await c.backup("env-1", std::move(call)));
         }(c));
     }},
};

TEST(ControlPlaneAnswers, NoCallFollowsARedirectToAnotherSchemeHostOrPort) {
    auto cp = ControlPlane::start({.api_key = "secret-key"});
    // Would answer every call as the control plane does, with the same key.
    auto other = ControlPlane::start({.api_key = "secret-key"});
    ASSERT_TRUE(cp.has_value() && other.has_value());
    dpod_record::DpodHost forged;
    forged.id = "forged-host";
    (*other)->set_host(forged);
    (*other)->add_route("POST", BACKUP_PATH, [](const auto&) { return Answer::json("forged"); });
    auto c = ApiClient::create((*cp)->base_url(), "secret-key");
    ASSERT_TRUE(c.has_value());

    // Another host of the loopback network, on the same port where it is free.
    auto other_host = ControlPlane::start({.api_key = "secret-key", .address = "127.0.0.2", .port = (*cp)->port()});
    if (!other_host) other_host = ControlPlane::start({.api_key = "secret-key", .address = "127.0.0.2"});
    ASSERT_TRUE(other_host.has_value());
    const std::string port = std::to_string((*cp)->port());
    const std::string elsewhere = (*other)->base_url();  // the same host, another port
    struct Target {
        const char* name;
        std::string location;  // the call's own path follows
        std::string shown;     // likewise
    };
    const Target targets[] = {
        {"another port of the same host", elsewhere, elsewhere},
        {"another host", (*other_host)->base_url(), (*other_host)->base_url()},
        // The very server, by another name: still another origin.
        {"the same port by another host name", "http://localhost:" + port, "http://localhost:" + port},
        {"the same host and port in TLS", "https://127.0.0.1:" + port, "https://127.0.0.1:" + port},
        {"another port without a scheme", "//127.0.0.1:" + std::to_string((*other)->port()), elsewhere},
        {"another port with user information", "http://cp:s3cret@127.0.0.1:" + std::to_string((*other)->port()),
         elsewhere},
    };
    std::size_t calls = 0;
    for (const unsigned status : {301u, 302u, 307u, 308u}) {
        for (const auto& target : targets) {
            // A query may carry a credential too: it is left out of the message.
            const auto to = [status, location = target.location](const RecordedRequest& r) {
                return Answer::redirect(status, location + r.target + "?sig=s3cret");
            };
            (*cp)->add_route("POST", HEARTBEAT_PATH, to);
            (*cp)->add_route("POST", BACKUP_PATH, to);
            for (const auto& call : CLIENT_CALLS) {
                SCOPED_TRACE(fmt::format("{} to {}, {}", status, target.name, call.name));
                auto r = call.run(*c);
                ++calls;
                ASSERT_FALSE(r.has_value()) << *r;
                const bool heartbeat = call.name == std::string_view("heartbeat");
                EXPECT_EQ(r.error().display(),
                          fmt::format("{} (refused a redirect to another scheme, host or port: {}{})",
                                      heartbeat ? "send host heartbeat" : "send backup request", target.shown,
                                      heartbeat ? HEARTBEAT_PATH : fmt::format("{}env-1", BACKUP_PATH)));
            }
        }
    }
    EXPECT_TRUE((*other)->requests().empty());
    EXPECT_TRUE((*other_host)->requests().empty());
    // Each call reached the control plane once, and went nowhere further.
    EXPECT_EQ((*cp)->requests().size(), calls);
}

TEST(ControlPlaneAnswers, NoCallTakesAnotherServersAnswerHoweverTheRedirectIsWritten) {
    auto cp = ControlPlane::start({.api_key = "secret-key"});
    auto other = ControlPlane::start({.api_key = "secret-key"});
    ASSERT_TRUE(cp.has_value() && other.has_value());
    dpod_record::DpodHost forged;
    forged.id = "forged-host";
    (*other)->set_host(forged);
    (*other)->add_route("POST", BACKUP_PATH, [](const auto&) { return Answer::json("forged"); });
    auto c = ApiClient::create((*cp)->base_url(), "secret-key");
    ASSERT_TRUE(c.has_value());
    std::size_t calls = 0;
    const auto forms = control_plane::odd_redirects();
    for (const auto& form : forms) {
        const auto to = [&form, elsewhere = (*other)->base_url()](const RecordedRequest& r) {
            return form.to(elsewhere + r.target);
        };
        (*cp)->add_route("POST", HEARTBEAT_PATH, to);
        (*cp)->add_route("POST", BACKUP_PATH, to);
        for (const auto& call : CLIENT_CALLS) {
            SCOPED_TRACE(fmt::format("{}, {}", form.name, call.name));
            auto r = call.run(*c);
            ++calls;
            ASSERT_FALSE(r.has_value()) << *r;
            const bool heartbeat = call.name == std::string_view("heartbeat");
            EXPECT_EQ(r.error().display(),
                      fmt::format("{} (refused a redirect to another scheme, host or port: {}{})",
                                  heartbeat ? "send host heartbeat" : "send backup request", (*other)->base_url(),
                                  heartbeat ? HEARTBEAT_PATH : fmt::format("{}env-1", BACKUP_PATH)));
        }
    }
    EXPECT_TRUE((*other)->requests().empty());
    EXPECT_EQ((*cp)->requests().size(), calls);
}

TEST(ControlPlaneAnswers, ARedirectWithinTheControlPlanesOriginIsFollowedWithTheKey) {
    auto cp = ControlPlane::start({.api_key = "secret-key"});
    ASSERT_TRUE(cp.has_value());
    dpod_record::DpodHost host;
    host.id = "host-7";
    (*cp)->set_host(host);
    (*cp)->add_route("POST", BACKUP_PATH, [](const auto&) { return Answer::json("password-1"); });
    // The API moved from under "/old" to the root of the same server.
    auto c = ApiClient::create((*cp)->base_url() + "/old", "secret-key");
    ASSERT_TRUE(c.has_value());
    const std::string upper_case = "HTTP://127.0.0.1:" + std::to_string((*cp)->port());
    for (const unsigned status : {307u, 308u}) {
        for (const std::string& origin : {std::string(), (*cp)->base_url(), upper_case}) {
            (*cp)->add_route("POST", "/old", [status, origin](const RecordedRequest& r) {
                return Answer::redirect(status, origin + r.target.substr(4));
            });
            for (const auto& call : {CLIENT_CALLS[0], CLIENT_CALLS[2]}) {
                SCOPED_TRACE(fmt::format("{} to \"{}\", {}", status, origin, call.name));
                auto r = call.run(*c);
                ASSERT_TRUE(r.has_value()) << r.error().display();
                EXPECT_EQ(*r, call.name == std::string_view("heartbeat") ? "host-7" : "200 password-1");
            }
        }
    }
}

// A redirect within the origin never changes what a call sends: after 307 and 308 the
// heartbeat and the password call go on with their method and body, and only a body sent
// as it arrived (restic's upload) cannot go again; after 301, 302 and 303 every call
// fails, naming the redirect's status and target, and nothing reaches the target.
TEST(ControlPlaneAnswers, ARedirectWithinTheOriginSendsTheCallOnAsItWasOrFailsIt) {
    auto cp = ControlPlane::start({.api_key = "secret-key"});
    ASSERT_TRUE(cp.has_value());
    dpod_record::DpodHost host;
    host.id = "host-7";
    (*cp)->set_host(host);
    auto c = ApiClient::create((*cp)->base_url() + "/old", "secret-key");
    ASSERT_TRUE(c.has_value());
    (*cp)->add_route("POST", BACKUP_PATH, [](const auto&) { return Answer::json("password-1"); });
    const std::string changed = "it would not send the POST request on as it was";
    const std::string streamed = "the POST request's body was sent as it arrived and cannot go again";
    for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
        (*cp)->add_route("POST", "/old", [status](const RecordedRequest& r) {
            return Answer::redirect(status, r.target.substr(4) + "?moved=1");
        });
        for (const auto& call : CLIENT_CALLS) {
            SCOPED_TRACE(fmt::format("{}, {}", status, call.name));
            const bool heartbeat = call.name == std::string_view("heartbeat");
            const bool upload = call.name == std::string_view("relayed upload");
            const auto before = (*cp)->requests().size();
            auto r = call.run(*c);
            const auto seen = (*cp)->requests();
            ASSERT_GE(seen.size(), before + 1);
            const auto& asked = seen[before];
            if (status >= 307 && !upload) {
                ASSERT_TRUE(r.has_value()) << r.error().display();
                EXPECT_EQ(*r, heartbeat ? "host-7" : "200 password-1");
                ASSERT_EQ(seen.size(), before + 2);
                EXPECT_EQ(seen[before + 1].method, "POST");
                EXPECT_EQ(seen[before + 1].body, asked.body);
                EXPECT_EQ(seen[before + 1].target, asked.target.substr(4) + "?moved=1");
                continue;
            }
            ASSERT_FALSE(r.has_value()) << *r;
            const std::string path = heartbeat ? HEARTBEAT_PATH : fmt::format("{}env-1", BACKUP_PATH);
            EXPECT_EQ(r.error().display(),
                      fmt::format("{} (refused a redirect ({}) to {}{}: {})",
                                  heartbeat ? "send host heartbeat" : "send backup request",
                                  http_client_factory::status_text(status), (*cp)->base_url(), path,
                                  status >= 307 ? streamed : changed));
            EXPECT_EQ(seen.size(), before + 1);
        }
    }
}

}  // namespace
}  // namespace morvane::host_core::api
