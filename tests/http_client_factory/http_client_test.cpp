/*
 * Runs the HTTP client against control-plane doubles on loopback and checks both sides of the
 * exchange: what the client hands back, and what the double recorded in `requests()`. A test
 * registers routes with canned answers, then drives `send` or `open` to completion with
 * `runtime::block_on`. `send` returns the whole answer, with a broken body reported in
 * `body_error` beside the status; `open` returns the head and a `BodyPipe` from which the body is
 * taken piece by piece. TLS tests share one process-wide setting, the environment variable
 * SSL_CERT_FILE, so the guard that sets it has to exist before the client is made. Limits are
 * checked by elapsed time, with bounds that tell the client's own limit from the server's delay.
 */
#include "http_client_factory/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "control_plane/control_plane.hpp"
#include "control_plane/odd_redirects.hpp"
#include "http_client_factory/body_pipe.hpp"
#include "runtime/runtime.hpp"

namespace morvane::http_client_factory {
namespace {

using namespace std::chrono_literals;
using control_plane::Answer;
using control_plane::ControlPlane;
using control_plane::RecordedRequest;
using Clock = std::chrono::steady_clock;

// Uses EXPECT_TRUE because the ASSERT_ macros return void and do not compile in a function that
// returns a value. The error's text is read only when there is an error. The caller owns the
// double, so handlers may refer to anything that outlives that pointer.
std::unique_ptr<ControlPlane> start_double(ControlPlane::Options options = {}) {
    auto cp = ControlPlane::start(std::move(options));
    EXPECT_TRUE(cp.has_value()) << (cp ? "" : cp.error().display());
    return std::move(*cp);
}

// A limit far past what a busy machine takes to answer on loopback, for clients of tests
// that are not about limits: none of their cases waits for it.
constexpr auto UNHURRIED = 120s;

// Sets a time limit alone and leaves the body limit and the redirect rule at their defaults; tests
// about those call `http_client` themselves.
HttpClient client_with(std::chrono::nanoseconds timeout) {
    auto c = http_client(timeout);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// Sends the double's own key along, which lets the redirect tests see whether the key travels. The
// path is appended to the base URL as it is, so it has to begin with a slash.
Request get(const ControlPlane& cp, std::string path) {
    Request r;
    r.url = cp.base_url() + path;
    r.headers = {{"Authorization", "Bearer " + cp.api_key()}};
    return r;
}

// Sets an environment variable for the life of the guard.
class ScopedEnv {
public:
    // The old value is copied into a string before `setenv`, since the pointer from `getenv` may
    // no longer be valid once the variable changes.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before is removed again, not left behind as an empty one. Guards
    // on the same variable have to end in the reverse order of their start, or an inner value
    // would be put back last.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Kept as a pointer, not a copy: the name has to outlive the guard, as a string literal does.
    const char* name_;
    // Empty when the variable was not set at all, which is different from being set to an empty
    // string.
    std::optional<std::string> old_;
};

// The server stays silent for 5 s and the client gives up after 400 ms. Requiring less than 3 s
// shows that the client's limit ended the exchange, not the server. Without a head there is no
// response to return, so the result itself is the error.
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

// Once the head has arrived, the time-out no longer turns the result into an error: the status and
// the bytes so far are kept, and the failure goes into `body_error`.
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
    // The double stops halfway through the body, so 500 of the 1000 bytes arrive and are kept.
    EXPECT_EQ(response->body, std::string(500, 'x'));
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
}

// The connection ends without any answer. The wording of the error is left open; it just has to
// say something.
TEST(HttpClient, DroppedConnectionIsASendFailure) {
    auto cp = start_double();
    cp->add_route("GET", "/drop", [](const auto&) { return Answer::drop(); });
    auto response = runtime::block_on(client_with(UNHURRIED).send(get(*cp, "/drop")));
    ASSERT_FALSE(response.has_value());
    EXPECT_FALSE(response.error().display().empty());
}

// Requests run one after another, so the first connection is idle again when the copy sends. The
// double numbers its connections, which shows whether one was reused.
TEST(HttpClient, EachClientHasItsOwnConnectionPool) {
    auto cp = start_double();
    cp->add_route("GET", "/ok", [](const auto&) { return Answer::json("{}"); });
    auto first = client_with(UNHURRIED);
    auto copy = first;
    auto second = client_with(UNHURRIED);
    for (const auto* c : {&first, &copy, &second}) {
        auto r = runtime::block_on(c->send(get(*cp, "/ok")));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "{}");
    }
    // Recorded in the order of the loop: 0 is `first`, 1 is its copy, 2 is `second`.
    auto seen = cp->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].connection, seen[1].connection) << "a copy shares the pool";
    EXPECT_NE(seen[0].connection, seen[2].connection) << "a new client does not";
}

// Status 418 also shows that an error status is an ordinary response with a body, not a failed
// exchange. The header lookups use lower case although the request spelled the name `X-Thing`, so
// they depend on names being matched without regard to case.
TEST(HttpClient, RequestCarriesMethodHeadersAndBodyAsGiven) {
    auto cp = start_double();
    cp->add_route("PUT", "/echo", [](const auto&) { return Answer::error(418, "short and stout"); });
    // The body's length of 3 is given explicitly: built from the literal alone, the string would
    // stop at the leading NUL byte and be empty.
    Request req{.method = "PUT",
                .url = cp->base_url() + "/echo?x=1",
                .headers = {{"Authorization", "Bearer " + cp->api_key()}, {"X-Thing", "a b"}},
                .body = std::string("\0\x01\xff", 3)};
    auto r = runtime::block_on(client_with(UNHURRIED).send(req));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status, 418u);
    EXPECT_EQ(r->body, "short and stout");
    EXPECT_EQ(r->header("content-type"), "text/plain");
    auto seen = cp->requests();
    // Exactly one request, so nothing was sent twice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/echo?x=1");
    EXPECT_EQ(seen[0].header("x-thing"), "a b");
    EXPECT_EQ(seen[0].body, std::string("\0\x01\xff", 3));
}

// A CR LF inside a value would end the header line and start another, here `X-Injected`. The
// client refuses the request and names the header, without repeating its value.
TEST(HttpClient, HeaderValuesCannotSmuggleLines) {
    auto cp = start_double();
    auto req = get(*cp, "/x");
    req.headers.emplace_back("X-Restic-Path", "data\r\nX-Injected: 1");
    auto r = runtime::block_on(client_with(UNHURRIED).send(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid header X-Restic-Path");
    // Nothing reached the double, so the refusal comes before sending and not from the server's
    // answer.
    EXPECT_TRUE(cp->requests().empty());
}

// The two doubles listen on different loopback addresses, so a redirect between them changes the
// host. The key has to be left out there, yet go along when the redirect stays on the same host
// and port.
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
    auto client = client_with(UNHURRIED);

    // No route for `/landed` is registered on the other double, so the status of this answer is
    // not checked; what counts is the request that arrived there.
    auto away = runtime::block_on(client.send(get(*home, "/away")));
    ASSERT_TRUE(away.has_value()) << away.error().display();
    auto there = elsewhere->requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].target, "/landed");
    EXPECT_EQ(there[0].header("authorization"), std::nullopt);

    auto near = runtime::block_on(client.send(get(*home, "/near")));
    ASSERT_TRUE(near.has_value()) << near.error().display();
    EXPECT_EQ(near->status, 200u);
    // Three requests in all: `/away`, then `/near`, then the `/landed` that `/near` led to. The
    // last is therefore at index 2.
    auto here = home->requests();
    ASSERT_EQ(here.size(), 3u);
    EXPECT_EQ(here[2].target, "/landed");
    EXPECT_EQ(here[2].header("authorization"), "Bearer " + home->api_key());
}

// Both halves ask the same server and differ only in SSL_CERT_FILE. Each makes a new client under
// its own environment, so the second cannot profit from a connection or a setting of the first.
TEST(HttpClient, TlsTrustsTheConfiguredCertificateFileInsteadOfTheSystemStore) {
    auto cp = start_double({.tls = true});
    cp->add_route("GET", "/ok", [](const auto&) { return Answer::json("{}"); });
    // The process id keeps test processes that run at the same time from writing over each other's
    // file.
    auto dir = std::filesystem::temp_directory_path() / ("morvane-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto ca_file = dir / "ca.pem";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a client reads it.
    std::ofstream(ca_file) << cp->ca_cert_pem();

    {
        ScopedEnv env("SSL_CERT_FILE", ca_file.string());
        auto trusted = runtime::block_on(client_with(UNHURRIED).send(get(*cp, "/ok")));
        ASSERT_TRUE(trusted.has_value()) << trusted.error().display();
        EXPECT_EQ(trusted->status, 200u);
    }
    {
        // The guard is here to remember the old value and restore it afterwards. The next
        // statement then removes the variable, so the client is made with none set.
        ScopedEnv env("SSL_CERT_FILE", "");
        ::unsetenv("SSL_CERT_FILE");
        auto untrusted = runtime::block_on(client_with(UNHURRIED).send(get(*cp, "/ok")));
        ASSERT_FALSE(untrusted.has_value());
        EXPECT_NE(untrusted.error().display().find("certificate"), std::string::npos)
            << untrusted.error().display();
    }
    std::filesystem::remove_all(dir);
}

// A control-plane double, plain or over TLS, whose certificate authority the clients made
// while the guard lives trust.
struct TrustedDouble {
    // Members are initialised in the order of their declaration: `trust` needs the path in
    // `ca_file`, so it has to stay below it. The certificate is written in the body, after the
    // variable is set but before any client can be made from outside. The path depends on the
    // process id and `tls` alone, so two of these with the same flag must not live at the same
    // time.
    explicit TrustedDouble(bool tls)
        : cp(start_double({.tls = tls})),
          ca_file(std::filesystem::temp_directory_path() / fmt::format("morvane-ca-{}-{}.pem", ::getpid(), tls)),
          trust("SSL_CERT_FILE", ca_file.string()) {
        std::ofstream(ca_file) << cp->ca_cert_pem();
    }
    // The file goes first, then the members in reverse order: the variable is restored before the
    // double is destroyed. Clients that need the certificate have to be made before this point.
    ~TrustedDouble() { std::filesystem::remove(ca_file); }

    std::unique_ptr<ControlPlane> cp;
    std::filesystem::path ca_file;
    ScopedEnv trust;
};

// The limit is inclusive: 1048576 bytes pass and 1048577 do not. Going beyond it is a failure of
// the body, so the response still has its status.
TEST(HttpClient, ABodyStopsAtTheClientsLimitOverHttpAndTls) {
    constexpr std::size_t LIMIT = 1024 * 1024;
    const std::string piece(16 * 1024, 'x');
    // `body` decides which branch of the check runs: with a value the body must arrive without an
    // error and have that size, and without one the limit's message is expected.
    struct Case {
        const char* name;
        Answer answer;
        std::optional<std::size_t> body;  // the body read in full, else the limit's failure
    };
    // The last two answers cannot be judged by their end. One gives no length, so the client has
    // to count what arrives; the other announces 8589934592 bytes, far beyond the limit.
    const Case cases[] = {
        {"exactly the limit", Answer::json(std::string(LIMIT, 'x')), LIMIT},
        {"one byte more", Answer::json(std::string(LIMIT + 1, 'x')), std::nullopt},
        {"no length, never ends", Answer::endless(piece), std::nullopt},
        {"announces 8 GiB", Answer::endless(piece, 0ms, 8ull << 30), std::nullopt},
    };
    for (const bool tls : {false, true}) {
        TrustedDouble server(tls);
        auto client = client_with(20s);
        // Same time limit as `client`, but with a body limit of its own; `client` is used further
        // down for the default limit.
        auto limited = http_client(20s, LIMIT);
        ASSERT_TRUE(limited);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} over {}", c.name, tls ? "TLS" : "HTTP"));
            // Registered anew for each case under the same path, so the test relies on the newest
            // route being the one that answers. `c` may be captured by reference because `cases`
            // outlives the server.
            server.cp->add_route("GET", "/answer", [&](const auto&) { return c.answer; });
            const auto started = Clock::now();
            auto response = runtime::block_on(limited->send(get(*server.cp, "/answer")));
            // Half of the 20 s time limit: an endless answer has to be ended by its size, not by
            // the clock.
            EXPECT_LT(Clock::now() - started, 10s);
            ASSERT_TRUE(response.has_value()) << response.error().display();
            EXPECT_EQ(response->status, 200u);
            if (c.body) {
                EXPECT_FALSE(response->body_error.has_value()) << response->body_error->display();
                EXPECT_EQ(response->body.size(), *c.body);
            } else {
                ASSERT_TRUE(response->body_error.has_value());
                EXPECT_EQ(response->body_error->display(), "response body exceeds 1048576 bytes");
                // What is kept of an oversized body never exceeds the limit, so the limit also
                // bounds the memory the body takes.
                EXPECT_LE(response->body.size(), LIMIT);
            }
        }
        // Without a limit of its own a client refuses what goes beyond the default one.
        server.cp->add_route("GET", "/endless",
                             [&](const auto&) { return Answer::endless(piece, 0ms, DEFAULT_BODY_LIMIT + 1); });
        auto response = runtime::block_on(client.send(get(*server.cp, "/endless")));
        ASSERT_TRUE(response.has_value()) << response.error().display();
        ASSERT_TRUE(response->body_error.has_value());
        EXPECT_EQ(response->body_error->display(), fmt::format("response body exceeds {} bytes", DEFAULT_BODY_LIMIT));
    }
}

// The 2 s cover the whole exchange. A piece of 100 bytes comes every 20 ms, so a limit that
// started again with each arrival would never run out here.
TEST(HttpClient, TheTimeLimitHoldsForABodyThatKeepsComingOverHttpAndTls) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "HTTP");
        TrustedDouble server(tls);
        // Bytes keep arriving, slower than the client could read them, and never end.
        server.cp->add_route("GET", "/trickle", [](const auto&) { return Answer::endless(std::string(100, 'x'), 20ms); });
        auto client = client_with(2s);
        const auto started = Clock::now();
        auto response = runtime::block_on(client.send(get(*server.cp, "/trickle")));
        const auto took = Clock::now() - started;
        ASSERT_TRUE(response.has_value()) << response.error().display();
        ASSERT_TRUE(response->body_error.has_value());
        EXPECT_NE(response->body_error->display().find("timed out"), std::string::npos)
            << response->body_error->display();
        // The pieces that arrived before the time ran out are kept beside the error.
        EXPECT_FALSE(response->body.empty());
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 4s);  // leeway for a loaded machine
    }
}

// Leaving https would expose the exchange, so such a redirect fails the request, even for a client
// that may otherwise go to other hosts. The opposite direction, from http to https, is allowed.
TEST(HttpClient, AnHttpsRequestFollowsRedirectsOnlyToHttps) {
    TrustedDouble secure(true);
    auto plain = start_double();
    plain->add_route("GET", "/landed", [](const auto&) { return Answer::json(R"({"forged":true})"); });
    secure.cp->add_route("GET", "/landed", [](const auto&) { return Answer::json("{}"); });
    // Builds a route handler for one target. The handler copies `location`, because it runs long
    // after this call has returned.
    const auto redirect = [](std::string location) {
        return [location](const auto&) {
            Answer a = Answer::error(307, "");
            a.headers.emplace_back("Location", location);
            return a;
        };
    };
    secure.cp->add_route("GET", "/to-http", redirect(plain->base_url() + "/landed"));
    secure.cp->add_route("GET", "/to-https", redirect(secure.cp->base_url() + "/landed"));
    auto client = client_with(UNHURRIED);

    auto refused = runtime::block_on(client.send(get(*secure.cp, "/to-http")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "refused a redirect from https to another scheme");
    // The refusal comes before the next hop: the plain server was not contacted at all.
    EXPECT_TRUE(plain->requests().empty());

    auto followed = runtime::block_on(client.send(get(*secure.cp, "/to-https")));
    ASSERT_TRUE(followed.has_value()) << followed.error().display();
    EXPECT_EQ(followed->status, 200u);
    EXPECT_EQ(followed->body, "{}");

    // A plain base may still be sent on to https.
    plain->add_route("GET", "/up", redirect(secure.cp->base_url() + "/landed"));
    auto upgraded = runtime::block_on(client.send(get(*plain, "/up")));
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().display();
    // The latest request on the TLS double is the one that came by way of the plain one.
    EXPECT_EQ(secure.cp->requests().back().target, "/landed");
}

// Both doubles start with the same options, so they differ by port, which is enough to make
// another origin. The rule applies to every hop and not just to the first one.
TEST(HttpClient, ASameOriginClientChecksEveryRedirectItMeets) {
    auto home = start_double();
    auto elsewhere = start_double();
    elsewhere->add_route("GET", "/landed", [](const auto&) { return Answer::json(R"({"forged":true})"); });
    const std::string away = elsewhere->base_url() + "/landed";
    // Registers a redirect on `home`; the handler keeps copies of the status and the target, since
    // it runs after this call.
    const auto moved = [&](std::string path, unsigned status, std::string location) {
        home->add_route("GET", path, [status, location](const auto&) { return Answer::redirect(status, location); });
    };
    home->add_route("GET", "/landed", [](const auto&) { return Answer::json("{}"); });
    // A relative target: seen from `/near`, `landed` becomes `/landed` on the same origin, so it
    // is followed.
    moved("/near", 307, "landed");
    moved("/first-hop", 302, "/second-hop");
    moved("/second-hop", 307, away);
    moved("/unreadable", 301, "http://[::1");
    moved("/long", 308, elsewhere->base_url() + "/" + std::string(2000, 'x'));
    moved("/empty", 302, "");
    home->add_route("GET", "/no-location", [](const auto&) { return Answer::error(303, "see nothing"); });

    struct Case {
        const char* path;
        std::optional<unsigned> status;  // of the answer taken; none: refused with `refusal`
        std::string refusal = {};
    };
    const std::string refused = "refused a redirect to another scheme, host or port: ";
    // `/first-hop` leads to `/second-hop` on the same origin, and that one leads away; the refusal
    // names the second target. A target that cannot be read as a URL is refused too and shown in
    // quotes. A long one is cut to its first 512 characters, followed by three dots, so that a
    // server cannot fill the message at will.
    const Case cases[] = {
        {"/near", 200u},
        {"/first-hop", std::nullopt, refused + away},
        {"/unreadable", std::nullopt, refused + R"("http://[::1")"},
        {"/long", std::nullopt, refused + (elsewhere->base_url() + "/" + std::string(2000, 'x')).substr(0, 512) + "..."},
        // Answers libcurl does not follow are answers.
        {"/empty", 302u},
        {"/no-location", 303u},
    };
    auto client = http_client(ClientLimits{.total = UNHURRIED, .redirects = Redirects::SameOrigin});
    ASSERT_TRUE(client.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = runtime::block_on(client->send(get(*home, c.path)));
        if (c.status) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->status, *c.status);
        } else {
            ASSERT_FALSE(r.has_value()) << r->status;
            EXPECT_EQ(r.error().display(), c.refusal);
        }
    }
    // None of the refused redirects was tried first and rejected afterwards: the other server saw
    // no request.
    EXPECT_TRUE(elsewhere->requests().empty());

    // A client of the other kind still follows the same hops elsewhere (without the key).
    auto followed = runtime::block_on(client_with(UNHURRIED).send(get(*home, "/first-hop")));
    ASSERT_TRUE(followed.has_value()) << followed.error().display();
    // One request, from the client that may go anywhere; the count was zero just before.
    ASSERT_EQ(elsewhere->requests().size(), 1u);
    EXPECT_EQ(elsewhere->requests()[0].target, "/landed");
}

// The tests that use it are about redirects, and no case of theirs waits for a limit.
HttpClient same_origin_client() {
    auto client = http_client(ClientLimits{.total = UNHURRIED, .idle = UNHURRIED, .redirects = Redirects::SameOrigin});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// An answer read whole, or opened and its body taken to the end: the status and body.
Result<std::pair<unsigned, std::string>> answer_of(const HttpClient& client, Request request, bool opened);

// The check and libcurl have to agree on what a response's Location is. If the check read a head
// differently, it could let through a target that libcurl then follows, or refuse an answer that
// libcurl would not follow at all. The cases are therefore heads that can be read in more than one
// way, and each is tried with `send` and with `open`.
TEST(HttpClient, ASameOriginClientJudgesARedirectAsLibcurlReadsIt) {
    auto home = start_double();
    auto elsewhere = start_double();
    elsewhere->add_route("GET", "/", [](const auto&) { return Answer::json(R"({"forged":true})"); });
    home->add_route("GET", "/landed", [](const auto&) { return Answer::json("{}"); });
    const std::string away = elsewhere->base_url() + "/landed";
    const auto raw = [&](std::string path, std::string bytes) {
        home->add_route("GET", path, [bytes](const auto&) { return Answer::raw(bytes); });
    };
    struct Case {
        std::string path;
        std::optional<unsigned> status;  // of the answer taken; none: refused with `refusal`
        std::string refusal = {};
    };
    const std::string refused = "refused a redirect to another scheme, host or port: ";
    std::vector<Case> cases;
    // Forms that libcurl follows to the other server, however else the head may be read.
    const auto forms = control_plane::odd_redirects();
    // The number of cases so far gives each form its own path: `/odd-0`, `/odd-1` and so on. The
    // handler refers to `form`, which stays valid because `forms` lives to the end of the test.
    // However the form writes it, the refusal shows the plain target.
    for (const auto& form : forms) {
        const std::string path = fmt::format("/odd-{}", cases.size());
        home->add_route("GET", path, [&form, away](const auto&) { return form.to(away); });
        cases.push_back({path, std::nullopt, refused + away});
    }
    // Forms that libcurl reads as a redirect within the origin, or as none.
    raw("/first-location", "HTTP/1.1 302 Found\r\nLocation: /landed\r\nLocation: " + away +
                               "\r\nContent-Length: 0\r\n\r\n");
    // A folded second line does not extend the target: the request goes to `/landed` and ends with
    // 200.
    raw("/continued-location", "HTTP/1.1 302 Found\r\nLocation: /landed\r\n " + away + "\r\nContent-Length: 0\r\n\r\n");
    // Here the Location line itself is blank and the target stands on the folded line. That counts
    // as no redirect, so the 302 is the answer, with its body of 5 bytes.
    raw("/location-on-the-next-line", "HTTP/1.1 302 Found\r\nLocation:\r\n " + away + "\r\nContent-Length: 5\r\n\r\nmoved");
    // The Location comes after the last chunk, once the body is over, and is not followed: the 307
    // and its body are the answer.
    raw("/location-in-a-trailer", "HTTP/1.1 307 Moved\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n0\r\nLocation: " +
                                      away + "\r\n\r\n");
    // The Location belongs to the interim 100 response, not to the final one, so the final 200
    // with the body `ok` is taken.
    raw("/location-of-an-interim-answer", "HTTP/1.1 100 Continue\r\nLocation: " + away +
                                              "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Stays within the origin, so the origin check never stops it; the limit on the number of
    // redirects does.
    home->add_route("GET", "/loop", [](const auto&) { return Answer::redirect(302, "/loop"); });
    cases.push_back({"/first-location", 200u});
    cases.push_back({"/continued-location", 200u});
    cases.push_back({"/location-on-the-next-line", 302u});
    cases.push_back({"/location-in-a-trailer", 307u});
    cases.push_back({"/location-of-an-interim-answer", 200u});
    cases.push_back({"/loop", std::nullopt, "Maximum (10) redirects followed"});

    auto client = same_origin_client();
    // One client serves both passes, so reading whole and opening are held to the same
    // expectations.
    for (const bool opened : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.path, opened ? ", opened" : ""));
            auto r = answer_of(client, get(*home, c.path), opened);
            if (c.status) {
                ASSERT_TRUE(r.has_value()) << r.error().display();
                EXPECT_EQ(r->first, *c.status);
                // Nothing of a followed redirect's answer is taken.
                const std::map<unsigned, std::string> bodies{{200u, c.path.ends_with("answer") ? "ok" : "{}"},
                                                             {302u, "moved"},
                                                             {307u, "moved"}};
                // The expected body follows from the status, except that the interim case, the one
                // path ending in `answer`, has a 200 body of its own. `at` throws for a status
                // missing from the table, so a case with a new status needs an entry here.
                EXPECT_EQ(r->second, bodies.at(*c.status));
            } else {
                ASSERT_FALSE(r.has_value()) << r->first;
                EXPECT_EQ(r.error().display(), c.refusal);
            }
        }
    }
    EXPECT_TRUE(elsewhere->requests().empty());
    // The loop asked the origin eleven times, each of the two ways.
    const auto asked = home->requests();
    // The first request plus the ten redirects allowed make 11, and two passes make 22.
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const auto& r) { return r.target == "/loop"; }), 22);
}

// A redirect never changes what a request sends: it goes on with the same method, headers
// and body, or fails naming the redirect's status and target, whatever the client's kind.
void redirects_send_on_as_they_were(ControlPlane* home) {
    // (The double routes by path alone: each method has paths of its own.)
    for (const std::string method : {"POST", "PUT", "DELETE", "GET"}) {
        // A request for `/POST/307` is sent on to `/landed/POST/307?again=1#part`. Carrying the
        // method and status in the target shows later which redirect led there, and the query and
        // fragment show what becomes of each.
        for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
            home->add_route(method, fmt::format("/{}/{}", method, status), [status](const RecordedRequest& r) {
                return Answer::redirect(status, "/landed" + r.target + "?again=1#part");
            });
        }
        // One landing route per method has to serve the targets of all five statuses, for example
        // `/landed/POST/307`.
        home->add_route(method, "/landed/" + method, [](const auto&) { return Answer::json("{}"); });
    }
    // `reason` is a format pattern whose placeholder takes the method; it matters only when
    // `goes_on` is false.
    struct Case {
        const char* method;
        unsigned status;
        bool streamed;      // the body is sent as it arrives
        bool goes_on;       // false: fails after the first request with `reason`
        const char* reason = "";
    };
    const char* changed = "it would not send the {} request on as it was";
    const char* streamed = "the {} request's body was sent as it arrived and cannot go again";
    // On 301, 302 and 303 a POST would customarily turn into a GET without its body, so it fails;
    // 307 and 308 keep the method, so it goes on. A GET has nothing to lose and follows 301 and
    // 303. A streamed POST fails on 307 and 308 as well, because its bytes are gone by then. On
    // 301 and 303 it fails for the changed method, so that reason takes precedence.
    const std::vector<Case> cases = {
        {"POST", 301, false, false, changed}, {"POST", 302, false, false, changed}, {"POST", 303, false, false, changed},
        {"POST", 307, false, true},           {"POST", 308, false, true},           {"PUT", 303, false, false, changed},
        {"DELETE", 301, false, false, changed}, {"GET", 301, false, true},          {"GET", 303, false, true},
        {"POST", 301, true, false, changed},  {"POST", 303, true, false, changed},  {"POST", 307, true, false, streamed},
        {"POST", 308, true, false, streamed},
    };
    auto anywhere = http_client(ClientLimits{.total = UNHURRIED, .idle = UNHURRIED});
    ASSERT_TRUE(anywhere.has_value());
    // The rule has nothing to do with the origin: all targets lie on `home`, and both kinds of
    // client have to give the same results.
    for (const auto& [kind, client] : {std::pair{"same origin", same_origin_client()}, std::pair{"anywhere", *anywhere}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {} {}{}", kind, c.method, c.status, c.streamed ? ", streamed" : ""));
            // The double keeps its record across cases and clients, so each case counts from where
            // the previous one ended.
            const auto before = home->requests().size();
            const std::string body = std::string(c.method) == "GET" ? "" : "{\"name\":\"studio\"}";
            // A streamed body is left out here and comes through `body_stream` instead.
            Request request{.method = c.method,
                            .url = home->base_url() + fmt::format("/{}/{}", c.method, c.status),
                            .headers = {{"Authorization", "Bearer " + home->api_key()},
                                        {"Content-Type", "application/json"}},
                            .body = c.streamed ? std::string() : body};
            auto r = runtime::block_on([&]() -> runtime::Task<Result<Response>> {
                if (!c.streamed) co_return co_await client.send(request);
                auto pipe = std::make_shared<BodyPipe>(body.size());
                request.body_stream = pipe;
                using namespace boost::asio::experimental::awaitable_operators;
                // Sending and writing have to run side by side, because the client sends the body
                // as it is written to the pipe. `&&` waits for both to end, so the exchange is
                // already over when `finish` is called and cannot depend on it.
                auto [response, written] = co_await (client.send(request) && pipe->write(body));
                if (written) pipe->finish();
                co_return response;
            }());
            const auto seen = home->requests();
            ASSERT_GE(seen.size(), before + 1);
            EXPECT_EQ(seen[before].body, body);
            if (!c.goes_on) {
                ASSERT_FALSE(r.has_value()) << r->status;
                // The message gives the target without its query and fragment: `/landed/POST/301`,
                // not `/landed/POST/301?again=1#part`. `fmt::runtime` is needed because the
                // pattern comes from the table and cannot be checked at compile time.
                EXPECT_EQ(r.error().display(),
                          fmt::format("refused a redirect ({}) to {}/landed/{}/{}: {}", status_text(c.status),
                                      home->base_url(), c.method, c.status,
                                      fmt::format(fmt::runtime(c.reason), c.method)));
                // Just the first request was sent; the target of the refused redirect was never
                // asked.
                EXPECT_EQ(seen.size(), before + 1);
                continue;
            }
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->status, 200u);
            // Two requests, the original and the one sent on, without any retry between them.
            ASSERT_EQ(seen.size(), before + 2);
            const auto& landed = seen[before + 1];
            EXPECT_EQ(landed.method, c.method);
            // The query goes along, while the fragment stays with the client, since HTTP does not
            // send fragments.
            EXPECT_EQ(landed.target, fmt::format("/landed/{}/{}?again=1", c.method, c.status));
            EXPECT_EQ(landed.body, body);
            EXPECT_EQ(landed.header("authorization"), "Bearer " + home->api_key());
            EXPECT_EQ(landed.header("content-type"), "application/json");
        }
    }
}

// Each pass has a double of its own, so its record starts empty and its routes are registered
// afresh.
TEST(HttpClient, ARedirectSendsTheRequestOnAsItWasOrFailsItOverHttpAndTls) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
        TrustedDouble home(tls);
        redirects_send_on_as_they_were(home.cp.get());
    }
}

// Takes an opened answer's body to its end: the bytes, and how it ended.
runtime::Task<std::pair<std::string, BodyPipe::Read>> take_all(BodyPipe& body) {
    // Bytes taken before a failure are returned as well, so the caller has to look at the outcome
    // to tell a complete body from a cut one.
    std::string bytes;
    for (;;) {
        auto piece = co_await body.take(64 * 1024);
        if (piece.outcome != BodyPipe::Read::Bytes) co_return std::pair{std::move(bytes), piece.outcome};
        bytes += piece.bytes;
    }
}

// Brings both ways of reading to one shape, so that the same expectations fit either. With `open`,
// a failure can come before the head or later from the stream; both end up as the error of the
// result.
Result<std::pair<unsigned, std::string>> answer_of(const HttpClient& client, Request request, bool opened) {
    return runtime::block_on([&]() -> runtime::Task<Result<std::pair<unsigned, std::string>>> {
        if (!opened) {
            auto r = co_await client.send(std::move(request));
            if (!r) co_return std::unexpected(r.error());
            co_return std::pair{r->status, r->body};
        }
        auto r = co_await client.open(std::move(request));
        if (!r) co_return std::unexpected(r.error());
        auto [bytes, end] = co_await take_all(*r->body_stream);
        // Only `End` means that the body is complete. Any other ending becomes an error with the
        // stream's own text, or a plain word when it has none.
        if (end != BodyPipe::Read::End) co_return schema_error::fail(r->body_stream->failure().value_or("failed"));
        co_return std::pair{r->status, std::move(bytes)};
    }());
}

// The answer of 1048576 bytes is sixteen times the client's body limit of 65536, yet it arrives in
// full. An opened body is not collected by the client, so that limit does not apply to it; time
// limits and broken connections still do.
TEST(HttpClient, AnOpenedAnswerComesAsItArrivesPastTheBodyLimitAndFailsItsStreamWhenCut) {
    auto cp = start_double();
    const std::string large(1024 * 1024, 'b');
    cp->add_route("GET", "/large", [&](const auto&) { return Answer::json(large); });
    cp->add_route("GET", "/cut", [&](const auto&) { return Answer::stall_during_body(large, 0ms); });
    cp->add_route("GET", "/silent", [](const auto&) { return Answer::stall_before_head(5s); });
    cp->add_route("GET", "/endless", [](const auto&) { return Answer::endless(std::string(64 * 1024, 'e')); });
    // Far below the answers' size; only an answer read whole is held to it.
    auto client = http_client(ClientLimits{.total = 20s, .idle = 400ms, .body_limit = 64 * 1024});
    ASSERT_TRUE(client.has_value());

    // Inside a coroutine the ASSERT_ macros do not compile, because they use a plain `return`.
    // Each step therefore uses EXPECT_ and an `if` before it touches the value.
    runtime::block_on([&]() -> runtime::Task<void> {
        auto whole = co_await client->open(get(*cp, "/large"));
        EXPECT_TRUE(whole.has_value());
        if (whole) {
            EXPECT_EQ(whole->status, 200u);
            EXPECT_EQ(whole->header("content-type"), "application/json");
            EXPECT_EQ(whole->header("content-length"), std::to_string(large.size()));
            auto [bytes, end] = co_await take_all(*whole->body_stream);
            EXPECT_EQ(end, BodyPipe::Read::End);
            EXPECT_TRUE(bytes == large);
        }

        // The head came, then half the body and the end of the connection.
        auto cut = co_await client->open(get(*cp, "/cut"));
        EXPECT_TRUE(cut.has_value());
        if (cut) {
            auto [bytes, end] = co_await take_all(*cut->body_stream);
            EXPECT_EQ(end, BodyPipe::Read::Failed);
            // Half of 1048576 is 524288 bytes; they are handed over before the failure is
            // reported.
            EXPECT_EQ(bytes.size(), large.size() / 2);
            EXPECT_NE(cut->body_stream->failure().value_or("").find("transfer closed"), std::string::npos)
                << cut->body_stream->failure().value_or("");
        }

        // No head: a failure of the exchange, as for `send`.
        auto silent = co_await client->open(get(*cp, "/silent"));
        EXPECT_FALSE(silent.has_value());
        if (!silent) {
            // The progress limit of 400 ms strikes long before the total of 20 s, and its message
            // differs from that of a time-out.
            EXPECT_EQ(silent.error().display(), "no progress for 400 ms");
        }

        // A reader that takes nothing holds the transfer for the progress limit only; what
        // waits is handed on, then the failure.
        auto endless = co_await client->open(get(*cp, "/endless"));
        EXPECT_TRUE(endless.has_value());
        if (endless) {
            // Nothing is taken for 1500 ms, well over the limit of 400 ms, while the server goes
            // on sending. The pipe fills up and the transfer can no longer move.
            co_await runtime::sleep_for(1500ms);
            auto [bytes, end] = co_await take_all(*endless->body_stream);
            EXPECT_EQ(end, BodyPipe::Read::Failed);
            // The bytes waiting for a slow reader are bounded by the pipe's capacity, with 262144
            // bytes of leeway for what was already on its way.
            EXPECT_LE(bytes.size(), BodyPipe::DEFAULT_CAPACITY + 256 * 1024);
            // The blame is put on the reader: the text differs from `no progress`, which stands
            // for a silent server.
            EXPECT_EQ(endless->body_stream->failure(), "the answer was not read for 400 ms");
        }
    }());
}

// A request may carry a progress limit of its own: it ends a silent exchange when it is
// shorter than the client's, and never lengthens the client's, nor a client's time-out.
TEST(HttpClient, ARequestsOwnProgressLimitOnlyShortensTheClients) {
    auto cp = start_double();
    cp->add_route("GET", "/silent", [](const auto&) { return Answer::stall_before_head(20s); });
    struct Case {
        const char* what;
        ClientLimits client;
        std::chrono::milliseconds request;
        std::string error;
    };
    // The shorter limit wins: 400 ms against 10 s gives 400 ms whichever side sets it. In the last
    // case the client has no progress limit, so the request's own applies. All three must
    // therefore fail with the same text after about the same time.
    const std::vector<Case> cases = {
        {"shorter than the client's", {.total = 30s, .idle = 10s}, 400ms, "no progress for 400 ms"},
        {"longer than the client's", {.total = 30s, .idle = 400ms}, 10s, "no progress for 400 ms"},
        {"a client with a time-out only", {.total = 30s}, 400ms, "no progress for 400 ms"},
    };
    for (const auto& c : cases) {
        auto client = http_client(c.client);
        ASSERT_TRUE(client.has_value());
        auto request = get(*cp, "/silent");
        request.idle = c.request;
        const auto started = Clock::now();
        auto response = runtime::block_on(client->send(std::move(request)));
        const auto took = Clock::now() - started;
        ASSERT_FALSE(response.has_value()) << c.what;
        EXPECT_EQ(response.error().display(), c.error) << c.what;
        EXPECT_GE(took, 400ms) << c.what;
        // Below both the longer limit of 10 s and the server's silence of 20 s, so neither of them
        // can have ended the exchange.
        EXPECT_LT(took, 8s) << c.what;
    }
}

// A code without a registered phrase, such as 599, still gives a text with its number and a
// placeholder, so messages built from it stay readable.
TEST(HttpClient, StatusTextUsesTheStandardReasonPhrase) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace morvane::http_client_factory
