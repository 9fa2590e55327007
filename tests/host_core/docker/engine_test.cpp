// The Engine API client against a stand-in engine: what a real engine cannot be made to
// show (a refused version prefix, error answers, a socket that never answers).

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "host_core/docker/docker_host.hpp"
#include "host_core/docker/engine.hpp"
#include "host_core/support/async.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/engine_double.hpp"

namespace morvane::host_core::docker {
namespace {

using test::Answer;
using test::EngineDouble;
using test::RecordedRequest;
using test::run_task;
using TempDir = builder::testing::TempDir;


std::string engine_socket(const TempDir& dir) { return (dir.path() / "engine.sock").string(); }

SocketEnv env_without_engine() {
    SocketEnv env;
    env.system_socket = "/nonexistent/docker.sock";
    return env;
}

// An engine whose API tops out at `server_version` and that, like older Docker engines,
// refuses any request prefixed with a version above it.
Answer old_engine(const RecordedRequest& request, const std::string& server_version) {
    // The bare version request is answered whatever the client's version, since negotiation starts
    // before a prefix is agreed. It must be handled first, because "/version" also begins with
    // "/v" and would be taken for a prefixed target below.
    if (request.target == "/version") return test::version_answer(server_version);
    if (request.target.starts_with("/v")) {
        // Cuts out the text between "/v" and the next slash: in "/v1.43/info" that slash is at
        // index 6, so 6 - 2 = 4 characters from index 2 give "1.43".
        const auto prefix = request.target.substr(2, request.target.find('/', 1) - 2);
        if (ApiVersion::parse(prefix) > ApiVersion::parse(server_version)) {
            return Answer{400, "{\"message\":\"client version " + prefix +
                                   " is too new. Maximum supported API version is " + server_version + "\"}"};
        }
    }
    // X is a field the client does not know, which must not upset the decoding.
    if (request.target.ends_with("/info")) return Answer{200, R"({"NCPU":4,"MemTotal":8589934592,"X":1})"};
    if (request.target.ends_with("/version")) return test::version_answer(server_version);
    return Answer{404, R"({"message":"page not found"})"};
}

TEST(EngineNegotiation, ChoosesTheLowerVersionAndPrefixesEveryLaterRequest) {
    struct Case {
        std::string server;
        std::string expected_version;
        std::vector<std::string> expected_targets;
    };
    // The client's own version is 1.53, so a 1.60 engine is spoken to at 1.53, and a 1.43 or 0.99
    // engine at its own version. Being below the supported minimum does not stop negotiation.
    const std::vector<Case> cases = {
        {"1.43", "1.43", {"GET /version", "GET /v1.43/info", "GET /v1.43/version"}},
        {"1.60", "1.53", {"GET /version", "GET /v1.53/info", "GET /v1.53/version"}},
        {"1.53", "1.53", {"GET /version", "GET /v1.53/info", "GET /v1.53/version"}},
        {"0.99", "0.99", {"GET /version", "GET /v0.99/info", "GET /v0.99/version"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        TempDir dir;
        // The lambda is a coroutine that reaches its captures through the closure object. That
        // temporary lives until the end of the full expression, and run_task finishes the task
        // within it.
        run_task([&]() -> Task<void> {
            auto engine = EngineDouble::start(co_await boost::asio::this_coro::executor, engine_socket(dir),
                                              [&](const RecordedRequest& r) { return old_engine(r, c.server); });
            auto host = co_await DockerHost::connect(engine_socket(dir), env_without_engine());
            // Checks inside a coroutine have to be EXPECT with an if around what depends on them,
            // because ASSERT expands to a plain return, which a coroutine may not contain.
            EXPECT_TRUE(host.has_value()) << (host ? "" : host.error().display());
            if (host) {
                EXPECT_EQ((*host)->engine().version().text(), c.expected_version);
                auto probe = co_await (*host)->probe();
                EXPECT_TRUE(probe.has_value()) << (probe ? "" : probe.error().display());
                if (probe) {
                    // The probe reports the engine's own version, not the agreed one: for the 1.60
                    // engine it reads 1.60 while requests go out as v1.53.
                    EXPECT_EQ(probe->api_version, c.server);
                }
            }
            // The full list in order shows that negotiation happens once, without a prefix, and
            // that the probe's two requests both carry the agreed version.
            EXPECT_EQ(engine->targets(), c.expected_targets);
            engine->stop();
        }());
    }
}

TEST(EngineNegotiation, FailsOnAnUnreadableOrMissingVersion) {
    // Negotiation reads the version more strictly than api_supported() does: "+1.44" is refused
    // here although the probe accepts a plus sign. A missing field, a field of the wrong type and
    // a body that is not JSON each get their own wording.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ApiVersion":"1.44.1"})", "negotiate Docker API version (unreadable ApiVersion \"1.44.1\")"},
        {R"({"ApiVersion":"1.x"})", "negotiate Docker API version (unreadable ApiVersion \"1.x\")"},
        {R"({"ApiVersion":""})", "negotiate Docker API version (unreadable ApiVersion \"\")"},
        {R"({"ApiVersion":"+1.44"})", "negotiate Docker API version (unreadable ApiVersion \"+1.44\")"},
        {R"({"Version":"25.0.0"})", "negotiate Docker API version (the engine's answer has no ApiVersion)"},
        {R"({"ApiVersion":144})", "negotiate Docker API version (undecodable engine answer: ApiVersion is not a text)"},
        {R"(not json)", "negotiate Docker API version (undecodable engine answer: not JSON)"},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        TempDir dir;
        run_task([&]() -> Task<void> {
            // Every target gets the same body, and since connect negotiates before it hands out a
            // host, the bad answer surfaces as a failure of connect itself.
            auto engine = EngineDouble::start(co_await boost::asio::this_coro::executor, engine_socket(dir),
                                              [&](const RecordedRequest&) { return Answer{200, body}; });
            auto host = co_await DockerHost::connect(engine_socket(dir), env_without_engine());
            EXPECT_FALSE(host.has_value());
            if (!host) {
                EXPECT_EQ(host.error().display(), expected);
            }
            engine->stop();
        }());
    }
}

TEST(EngineConnect, FailsWithoutASocketOrWithoutAnEngineBehindIt) {
    TempDir dir;
    // Nothing has been created at this path yet, so connect fails on the missing file, before a
    // request is attempted. The error names the configuration because the path was passed in as
    // docker_host.
    auto missing = run_task(DockerHost::connect(engine_socket(dir), env_without_engine()));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "connect to Docker (socket " + engine_socket(dir) +
                                           " does not exist: it is named by docker_host in the configuration)");

    // A socket file that nothing listens on any more.
    {
        boost::asio::io_context context;
        boost::asio::local::stream_protocol::acceptor acceptor(context);
        acceptor.open();
        // Binding creates the socket file, and closing the acceptor at the end of the block does
        // not remove it. The path then exists with no listener behind it, so the existence check
        // passes and the connection attempt fails.
        acceptor.bind(boost::asio::local::stream_protocol::endpoint(engine_socket(dir)));
    }
    auto silent = run_task(DockerHost::connect("unix://" + engine_socket(dir), env_without_engine()));
    ASSERT_FALSE(silent.has_value());
    EXPECT_TRUE(silent.error().display().starts_with("negotiate Docker API version (connect to " + engine_socket(dir) + ": "))
        << silent.error().display();
}

TEST(EngineErrors, CarryTheEngineMessageAndStatus) {
    struct Case {
        Answer answer;
        std::string expected;
        // Zero marks the cases where the engine answered 200 but the body could not be used, so
        // there is no error status to check.
        unsigned status;
    };
    // The error text comes from the JSON message field when there is one, otherwise from the body
    // with its blanks trimmed, and for an empty body from the standard phrase for the status, as
    // in 502 and "Bad Gateway".
    const std::vector<Case> cases = {
        {{500, R"({"message":"daemon is shutting down"})"}, "docker info (engine answered 500: daemon is shutting down)", 500},
        {{404, R"({"cause":"no such object","message":"no such container","response":404})"},
         "docker info (engine answered 404: no such container)", 404},
        {{503, "  upstream went away \n"}, "docker info (engine answered 503: upstream went away)", 503},
        {{502, ""}, "docker info (engine answered 502: Bad Gateway)", 502},
        {{200, "[1,2"}, "docker info (undecodable engine answer: not JSON)", 0},
        {{200, R"({"NCPU":"eight"})"}, "docker info (undecodable engine answer: NCPU is not an integer)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        TempDir dir;
        run_task([&]() -> Task<void> {
            auto engine = EngineDouble::start(co_await boost::asio::this_coro::executor, engine_socket(dir),
                                              [&](const RecordedRequest& r) {
                                                  // The unprefixed version request gets a good answer
                                                  // so that connect succeeds, and the failing answer
                                                  // is met by the probe's info request.
                                                  return r.target == "/version" ? test::version_answer("1.47") : c.answer;
                                              });
            auto host = co_await DockerHost::connect(engine_socket(dir), env_without_engine());
            EXPECT_TRUE(host.has_value());
            if (host) {
                auto probe = co_await (*host)->probe();
                EXPECT_FALSE(probe.has_value());
                if (!probe) {
                    EXPECT_EQ(probe.error().display(), c.expected);
                }
                if (c.status != 0) {
                    // The probe's error is compared as text, so the same request is repeated at
                    // the lower level, where the status can be checked as a number.
                    auto raw = co_await (*host)->engine().get_json("/info");
                    EXPECT_FALSE(raw.has_value());
                    if (!raw) {
                        EXPECT_TRUE(raw.error().is_status(c.status));
                    }
                }
            }
            engine->stop();
        }());
    }
}

TEST(EngineTimeout, EndsARequestThatGetsNoAnswer) {
    TempDir dir;
    run_task([&]() -> Task<void> {
        auto engine = EngineDouble::start(co_await boost::asio::this_coro::executor, engine_socket(dir),
                                          [](const RecordedRequest&) { return Answer{200, "", true}; });
        // The client is made directly, without connect, so no version is negotiated and the
        // request goes out with the default 1.53 prefix, as the target check below shows.
        EngineClient client(engine_socket(dir), std::chrono::milliseconds(300));
        const auto started = std::chrono::steady_clock::now();
        auto answer = co_await client.get_json("/info");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(answer.has_value());
        if (!answer) {
            EXPECT_EQ(answer.error().kind, EngineError::Kind::Timeout);
            EXPECT_EQ(answer.error().text, "no answer within 300 ms");
        }
        // The lower bound shows the client really waited its full 300 ms. The upper one is loose
        // so that a slow machine does not fail the test, while a hang still does.
        EXPECT_GE(took, std::chrono::milliseconds(300));
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(engine->targets(), std::vector<std::string>{"GET /v1.53/info"});
        engine->stop();
    }());
}

TEST(EngineProbe, ReadsCpuAndMemoryFromTheInfoAnswer) {
    struct Case {
        std::string info;
        std::uint64_t cpu_millis;
        std::uint64_t mem_mib;
        std::optional<std::string> os;
    };
    // Processors are multiplied by 1000, and bytes are divided by 1048576 and rounded down:
    // 8217473024 is about 7836.8 MiB and gives 7836, and 1048575, one byte short of a MiB, gives
    // 0. Missing or negative numbers become 0 rather than wrapping round to huge unsigned values,
    // and a null system name becomes no value.
    const std::vector<Case> cases = {
        {R"({"NCPU":8,"MemTotal":8217473024,"OperatingSystem":"Docker Desktop"})", 8000, 7836, "Docker Desktop"},
        {R"({"MemTotal":17179869184})", 0, 16384, std::nullopt},
        {R"({"NCPU":0,"MemTotal":-5,"OperatingSystem":null})", 0, 0, std::nullopt},
        {R"({"NCPU":-2,"MemTotal":1048575,"Unknown":{"nested":[1,2]}})", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        TempDir dir;
        run_task([&]() -> Task<void> {
            auto engine = EngineDouble::start(co_await boost::asio::this_coro::executor, engine_socket(dir),
                                              [&](const RecordedRequest& r) {
                                                  // Matched by its ending because the request arrives
                                                  // with the version prefix. Everything else,
                                                  // including the negotiation request, gets the
                                                  // version answer.
                                                  if (r.target.ends_with("/info")) return Answer{200, c.info};
                                                  return test::version_answer("1.47");
                                              });
            auto host = co_await DockerHost::connect(engine_socket(dir), env_without_engine());
            EXPECT_TRUE(host.has_value());
            if (host) {
                auto probe = co_await (*host)->probe();
                EXPECT_TRUE(probe.has_value());
                if (probe) {
                    EXPECT_EQ(probe->cpu_millis, c.cpu_millis);
                    EXPECT_EQ(probe->mem_mib, c.mem_mib);
                    EXPECT_EQ(probe->os, c.os);
                    EXPECT_EQ(probe->server_version, "99.0.0");
                }
            }
            engine->stop();
        }());
    }
}

TEST(EnginePaths, NamesAndImageReferencesAreSingleSegments) {
    // A slash inside a name is encoded, so "../../images/x" stays one segment and cannot lead to
    // another endpoint. Encoding ?, # and % keeps a name from starting a query or a fragment or
    // from being decoded twice. The colon and @ of image references pass unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mv-dpod-0a1b2c3d4e5f-agent", "mv-dpod-0a1b2c3d4e5f-agent"},
        {"localhost/morvane-dpod-test:1", "localhost%2Fmorvane-dpod-test:1"},
        {"reg.example:5000/team/app@sha256:ab", "reg.example:5000%2Fteam%2Fapp@sha256:ab"},
        {"../../images/x", "..%2F..%2Fimages%2Fx"},
        {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(path_segment(text), expected) << text;
    EXPECT_EQ(query_component("linux/amd64"), "linux%2Famd64");
}

}  // namespace
}  // namespace morvane::host_core::docker
