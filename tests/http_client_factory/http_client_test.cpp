#include "http_client_factory/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "control_plane/control_plane.hpp"
#include "runtime/runtime.hpp"

namespace morvane::http_client_factory {
namespace {

using namespace std::chrono_literals;
using control_plane::Answer;
using control_plane::ControlPlane;
using Clock = std::chrono::steady_clock;

std::unique_ptr<ControlPlane> start_double(ControlPlane::Options options = {}) {
    auto cp = ControlPlane::start(std::move(options));
    EXPECT_TRUE(cp.has_value()) << (cp ? "" : cp.error().display());
    return std::move(*cp);
}

HttpClient client_with(std::chrono::nanoseconds timeout) {
    auto c = http_client(timeout);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

Request get(const ControlPlane& cp, std::string path) {
    Request r;
    r.url = cp.base_url() + path;
    r.headers = {{"Authorization", "Bearer " + cp.api_key()}};
    return r;
}

// Sets an environment variable for the life of the guard.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpClient, SilentServerFailsAfterTheTimeoutNotBefore) {
    auto cp = start_double();
    cp->add_route("GET", "/silent", [](const auto&) { return Answer::stall_before_head(5s); });
    auto client = client_with(400ms);
    auto started = Clock::now();
    auto response = runtime::block_on(client.send(get(*cp, "/silent")));
    auto took = Clock::now() - started;
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().display().find("timed out"), std::string::npos) << response.error().display();
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
}

TEST(HttpClient, BodyThatStopsMidwayFailsAfterTheTimeoutWithTheHeadKept) {
    auto cp = start_double();
    cp->add_route("GET", "/trickle", [](const auto&) { return Answer::stall_during_body(std::string(1000, 'x'), 5s); });
    auto client = client_with(400ms);
    auto started = Clock::now();
    auto response = runtime::block_on(client.send(get(*cp, "/trickle")));
    auto took = Clock::now() - started;
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, 200u);
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_NE(response->body_error->display().find("timed out"), std::string::npos);
    EXPECT_EQ(response->body, std::string(500, 'x'));
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
}

TEST(HttpClient, DroppedConnectionIsASendFailure) {
    auto cp = start_double();
    cp->add_route("GET", "/drop", [](const auto&) { return Answer::drop(); });
    auto response = runtime::block_on(client_with(5s).send(get(*cp, "/drop")));
    ASSERT_FALSE(response.has_value());
    EXPECT_FALSE(response.error().display().empty());
}

TEST(HttpClient, EachClientHasItsOwnConnectionPool) {
    auto cp = start_double();
    cp->add_route("GET", "/ok", [](const auto&) { return Answer::json("{}"); });
    auto first = client_with(5s);
    auto copy = first;
    auto second = client_with(5s);
    for (const auto* c : {&first, &copy, &second}) {
        auto r = runtime::block_on(c->send(get(*cp, "/ok")));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "{}");
    }
    auto seen = cp->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].connection, seen[1].connection) << "a copy shares the pool";
    EXPECT_NE(seen[0].connection, seen[2].connection) << "a new client does not";
}

TEST(HttpClient, RequestCarriesMethodHeadersAndBodyAsGiven) {
    auto cp = start_double();
    cp->add_route("PUT", "/echo", [](const auto&) { return Answer::error(418, "short and stout"); });
    Request req{.method = "PUT",
                .url = cp->base_url() + "/echo?x=1",
                .headers = {{"Authorization", "Bearer " + cp->api_key()}, {"X-Thing", "a b"}},
                .body = std::string("\0\x01\xff", 3)};
    auto r = runtime::block_on(client_with(5s).send(req));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status, 418u);
    EXPECT_EQ(r->body, "short and stout");
    EXPECT_EQ(r->header("content-type"), "text/plain");
    auto seen = cp->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/echo?x=1");
    EXPECT_EQ(seen[0].header("x-thing"), "a b");
    EXPECT_EQ(seen[0].body, std::string("\0\x01\xff", 3));
}

TEST(HttpClient, HeaderValuesCannotSmuggleLines) {
    auto cp = start_double();
    auto req = get(*cp, "/x");
    req.headers.emplace_back("X-Restic-Path", "data\r\nX-Injected: 1");
    auto r = runtime::block_on(client_with(5s).send(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid header X-Restic-Path");
    EXPECT_TRUE(cp->requests().empty());
}

TEST(HttpClient, BearerKeyStaysWithItsOrigin) {
    auto home = start_double();
    auto elsewhere = start_double({.address = "127.0.0.2"});
    home->add_route("GET", "/away", [&](const auto&) {
        Answer a = Answer::error(307, "");
        a.headers.emplace_back("Location", elsewhere->base_url() + "/landed");
        return a;
    });
    home->add_route("GET", "/near", [&](const auto&) {
        Answer a = Answer::error(307, "");
        a.headers.emplace_back("Location", "/landed");
        return a;
    });
    home->add_route("GET", "/landed", [](const auto&) { return Answer::json("{}"); });
    auto client = client_with(5s);

    auto away = runtime::block_on(client.send(get(*home, "/away")));
    ASSERT_TRUE(away.has_value()) << away.error().display();
    auto there = elsewhere->requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].target, "/landed");
    EXPECT_EQ(there[0].header("authorization"), std::nullopt);

    auto near = runtime::block_on(client.send(get(*home, "/near")));
    ASSERT_TRUE(near.has_value()) << near.error().display();
    EXPECT_EQ(near->status, 200u);
    auto here = home->requests();
    ASSERT_EQ(here.size(), 3u);
    EXPECT_EQ(here[2].target, "/landed");
    EXPECT_EQ(here[2].header("authorization"), "Bearer " + home->api_key());
}

TEST(HttpClient, TlsTrustsTheConfiguredCertificateFileInsteadOfTheSystemStore) {
    auto cp = start_double({.tls = true});
    cp->add_route("GET", "/ok", [](const auto&) { return Answer::json("{}"); });
    auto dir = std::filesystem::temp_directory_path() / ("morvane-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto ca_file = dir / "ca.pem";
    std::ofstream(ca_file) << cp->ca_cert_pem();

    {
        ScopedEnv env("SSL_CERT_FILE", ca_file.string());
        auto trusted = runtime::block_on(client_with(5s).send(get(*cp, "/ok")));
        ASSERT_TRUE(trusted.has_value()) << trusted.error().display();
        EXPECT_EQ(trusted->status, 200u);
    }
    {
        ScopedEnv env("SSL_CERT_FILE", "");
        ::unsetenv("SSL_CERT_FILE");
        auto untrusted = runtime::block_on(client_with(5s).send(get(*cp, "/ok")));
        ASSERT_FALSE(untrusted.has_value());
        EXPECT_NE(untrusted.error().display().find("certificate"), std::string::npos)
            << untrusted.error().display();
    }
    std::filesystem::remove_all(dir);
}

TEST(HttpClient, StatusTextUsesTheStandardReasonPhrase) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace morvane::http_client_factory
