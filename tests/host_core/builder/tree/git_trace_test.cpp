// Where git was redirected, as its trace of the exchange tells.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "host_core/builder/tree/git_trace.hpp"

namespace morvane::host_core::builder {
namespace {

TEST(GitTrace, TheRedirectTargetComesFromTheHeadersOfA3xxAnswerOnly) {
    const auto line = [](std::string_view text) {
        return fmt::format("03:15:02.931799 http.c:684              {}\n", text);
    };
    const auto answer = [&](std::string_view status, std::string_view location) {
        return line("== Info: Connected to 127.0.0.1 (127.0.0.1) port 443 (#0)") +
               line("=> Send header: GET /x.git/info/refs?service=git-upload-pack HTTP/1.1") +
               line("=> Send header: Authorization: Basic <redacted>") + line("=> Send header:") +
               line(fmt::format("<= Recv header: {}", status)) +
               (location.empty() ? std::string() : line(fmt::format("<= Recv header: {}", location))) +
               line("<= Recv header: Content-Length: 0") + line("<= Recv header:");
    };
    struct Case {
        const char* what;
        std::string trace;
        std::optional<std::string> expected;
    };
    const std::string long_target = "https://far.example/" + std::string(600, 'a');
    const std::vector<Case> cases{
        {"302", answer("HTTP/1.1 302 Found", "Location: https://other.example:8443/x.git/info/refs"),
         "https://other.example:8443/x.git/info/refs"},
        {"HTTP/2 names its headers in lower case", answer("HTTP/2 308", "location: http://127.0.0.1:80/x"),
         "http://127.0.0.1:80/x"},
        {"a 200 with a Location is no redirect", answer("HTTP/1.1 200 OK", "Location: https://other.example/"),
         std::nullopt},
        {"a 304 names nothing", answer("HTTP/1.1 304 Not Modified", ""), std::nullopt},
        {"a 401 first, then the redirect",
         answer("HTTP/1.1 401 Unauthorized", "") + answer("HTTP/1.1 301 Moved", "Location: /y.git/info/refs"),
         "/y.git/info/refs"},
        {"a location sent by a 3xx before a later answer without one",
         answer("HTTP/1.1 302 Found", "Location: https://first.example/") + answer("HTTP/1.1 200 OK", ""),
         "https://first.example/"},
        {"user information and control characters are not shown",
         answer("HTTP/1.1 302 Found", "Location: https://user:secret@evil.example/\x1b[2Jx"),
         "https://<redacted>@evil.example/?[2Jx"},
        {"a long target is cut", answer("HTTP/1.1 302 Found", "Location: " + long_target),
         long_target.substr(0, 512) + "..."},
        {"no answer at all", line("== Info: Failed to connect"), std::nullopt},
        {"a request header is not an answer's", line("=> Send header: Location: https://x.example/"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_in_trace(c.trace), c.expected) << c.what;
}

}  // namespace
}  // namespace morvane::host_core::builder
